// The read-only initial key schedule of Blowfish.
#pragma once

#include "platform/Types.h"

// 18 P-array words, then S-box 1 to S-box 4 of 256 words each.
constexpr int kBlowfishScheduleWords = 18 + 4 * 256;
extern const DWORD g_adwBlowfishInit[kBlowfishScheduleWords];
