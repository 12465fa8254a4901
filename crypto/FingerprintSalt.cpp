#include "crypto/FingerprintSalt.h"

#include <cstring>

namespace {

constexpr char kSaltFirst[] = "KOR-CredFlow/Fingerprint/Salt-1";
constexpr char kSaltSecond[] = "KOR-CredFlow/Agent-Session/Salt-002";
static_assert(sizeof kSaltFirst - 1 == kFingerprintSaltFirstLength);
static_assert(sizeof kSaltSecond - 1 == kFingerprintSaltSecondLength);

bool IsPrintableAscii(std::string_view text, std::size_t nLength) {
  if (text.size() != nLength) return false;
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

std::string_view FingerprintSaltFirst() { return {kSaltFirst, kFingerprintSaltFirstLength}; }
std::string_view FingerprintSaltSecond() { return {kSaltSecond, kFingerprintSaltSecondLength}; }

CFingerprintSalts::CFingerprintSalts() {
  std::memcpy(m_achFirst, kSaltFirst, kFingerprintSaltFirstLength);
  std::memcpy(m_achSecond, kSaltSecond, kFingerprintSaltSecondLength);
}

bool CFingerprintSalts::IsValidFirst(std::string_view text) {
  return IsPrintableAscii(text, kFingerprintSaltFirstLength);
}

bool CFingerprintSalts::IsValidSecond(std::string_view text) {
  return IsPrintableAscii(text, kFingerprintSaltSecondLength);
}

BOOL CFingerprintSalts::SetFirst(std::string_view text) {
  if (!IsValidFirst(text)) return FALSE;
  std::memcpy(m_achFirst, text.data(), kFingerprintSaltFirstLength);
  return TRUE;
}

BOOL CFingerprintSalts::SetSecond(std::string_view text) {
  if (!IsValidSecond(text)) return FALSE;
  std::memcpy(m_achSecond, text.data(), kFingerprintSaltSecondLength);
  return TRUE;
}
