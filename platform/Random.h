// Random bytes from the operating system's source, for challenges and keys.
#pragma once

#include <cstddef>

#include "platform/Types.h"

// Fills the buffer from the system's random source (getrandom). FALSE when
// the source failed; the buffer is then not to be used.
BOOL FillSystemRandom(void* pBuffer, size_t nLength);
