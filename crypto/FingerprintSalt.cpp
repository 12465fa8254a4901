#include "crypto/FingerprintSalt.h"

namespace {

constexpr char kSaltFirst[] = "KOR-CredFlow/Fingerprint/Salt-1";
constexpr char kSaltSecond[] = "KOR-CredFlow/Agent-Session/Salt-002";
static_assert(sizeof kSaltFirst - 1 == kFingerprintSaltFirstLength);
static_assert(sizeof kSaltSecond - 1 == kFingerprintSaltSecondLength);

}  // namespace

std::string_view FingerprintSaltFirst() { return {kSaltFirst, kFingerprintSaltFirstLength}; }
std::string_view FingerprintSaltSecond() { return {kSaltSecond, kFingerprintSaltSecondLength}; }
