#include "platform/AlternativeNames.h"

namespace {

// The length of a DER element whose length bytes start at p, moving p past
// them; false when it is malformed or runs past pEnd.
bool DerLength(const std::uint8_t*& p, const std::uint8_t* pEnd, std::size_t& nLength) {
  if (p >= pEnd) return false;
  const std::uint8_t b = *p++;
  if (b < 0x80) {
    nLength = b;
  } else {
    const int nBytes = b & 0x7F;
    if (nBytes == 0 || nBytes > 3 || pEnd - p < nBytes) return false;
    nLength = 0;
    for (int i = 0; i < nBytes; ++i) nLength = (nLength << 8) | *p++;
  }
  return nLength <= static_cast<std::size_t>(pEnd - p);
}

}  // namespace

void ReadAlternativeNames(const std::uint8_t* p, std::size_t n, std::vector<std::string>* pDns,
                          std::vector<std::string>* pAddresses) {
  const std::uint8_t* pEnd = p + n;
  std::size_t nLength = 0;
  // SEQUENCE OF GeneralName; dNSName is [2] IA5String, iPAddress [7] OCTET STRING.
  if (n == 0 || *p++ != 0x30 || !DerLength(p, pEnd, nLength)) return;
  pEnd = p + nLength;
  while (p < pEnd) {
    const std::uint8_t tag = *p++;
    if (!DerLength(p, pEnd, nLength)) return;
    const std::string value(reinterpret_cast<const char*>(p), nLength);
    if (tag == 0x82 && pDns && !value.empty() && value.find('\0') == std::string::npos) pDns->push_back(value);
    if (tag == 0x87 && pAddresses && nLength == 4) {
      pAddresses->push_back(std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." +
                            std::to_string(p[3]));
    }
    p += nLength;
  }
}
