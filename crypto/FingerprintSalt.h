// The two salt texts digested ahead of every fingerprint's own texts. They
// make the fingerprints particular to this product family: every party that
// derives fingerprints from the same inputs, the agents included, must use
// the same two texts. A site may choose its own (the settings "Settings
// strFingerprintSalt1" and "Settings strFingerprintSalt2", read by
// agent/FingerprintSalts.h); the texts here are the defaults.
#pragma once

#include <string_view>

#include "platform/Types.h"

constexpr std::size_t kFingerprintSaltFirstLength = 31;
constexpr std::size_t kFingerprintSaltSecondLength = 35;

// The built-in first salt text: 31 ASCII characters, digested without a
// terminator.
std::string_view FingerprintSaltFirst();
// The built-in second salt text: 35 ASCII characters, digested after the first.
std::string_view FingerprintSaltSecond();

// One pair of salt texts, held by value. Starts with the built-in texts.
class CFingerprintSalts {
 public:
  CFingerprintSalts();

  // True when the text is usable as the first (31) or second (35) salt:
  // exactly that many printable ASCII characters (0x20 to 0x7E).
  static bool IsValidFirst(std::string_view text);
  static bool IsValidSecond(std::string_view text);

  // Takes the text when it is valid; otherwise FALSE and the old text stays.
  BOOL SetFirst(std::string_view text);
  BOOL SetSecond(std::string_view text);

  std::string_view First() const { return {m_achFirst, kFingerprintSaltFirstLength}; }
  std::string_view Second() const { return {m_achSecond, kFingerprintSaltSecondLength}; }

 private:
  char m_achFirst[kFingerprintSaltFirstLength];
  char m_achSecond[kFingerprintSaltSecondLength];
};
