// The two salt texts digested ahead of every fingerprint's own texts. They
// make the fingerprints particular to this product family: every party that
// derives fingerprints from the same inputs, the agents included, must use
// the same two texts, so they are kept here and nowhere else.
#pragma once

#include <string_view>

constexpr std::size_t kFingerprintSaltFirstLength = 31;
constexpr std::size_t kFingerprintSaltSecondLength = 35;

// The first salt text: 31 ASCII characters, digested without a terminator.
std::string_view FingerprintSaltFirst();
// The second salt text: 35 ASCII characters, digested after the first.
std::string_view FingerprintSaltSecond();
