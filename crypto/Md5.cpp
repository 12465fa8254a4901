#include "crypto/Md5.h"

#include <bit>
#include <cstring>

#include "crypto/FingerprintSalt.h"

namespace {

inline DWORD LoadLe32(const BYTE* p) {
  DWORD v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void StoreLe32(BYTE* p, DWORD v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}

// The four auxiliary functions in forms that keep the critical path short:
// F and I need b last, and G's two halves are disjoint bit sets, so the half
// without b is added before b is known.
#define MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

#define MD5_STEP(f, a, b, c, d, x, k, s) \
  a += f(b, c, d) + (x) + (k);           \
  a = std::rotl(a, s) + (b)

#define MD5_STEP_G(a, b, c, d, x, k, s) \
  a += ((c) & ~(d)) + (x) + (k);        \
  a += (b) & (d);                       \
  a = std::rotl(a, s) + (b)

}  // namespace

void CMd5::Init() {
  m_adwState[0] = 0x67452301;
  m_adwState[1] = 0xEFCDAB89;
  m_adwState[2] = 0x98BADCFE;
  m_adwState[3] = 0x10325476;
  m_adwCount[0] = m_adwCount[1] = 0;
}

void CMd5::Update(const void* pData, DWORD dwLength) {
  if (dwLength == 0) return;
  const BYTE* pb = static_cast<const BYTE*>(pData);
  DWORD dwIndex = (m_adwCount[0] >> 3) & 0x3F;
  // The bit count is 64 bits wide in two words.
  const DWORD dwBitsLow = dwLength << 3;
  m_adwCount[0] += dwBitsLow;
  if (m_adwCount[0] < dwBitsLow) ++m_adwCount[1];
  m_adwCount[1] += dwLength >> 29;

  const DWORD dwPart = 64 - dwIndex;
  if (dwIndex != 0) {
    if (dwLength < dwPart) {
      std::memcpy(m_abBuffer + dwIndex, pb, dwLength);
      return;
    }
    std::memcpy(m_abBuffer + dwIndex, pb, dwPart);
    Transform(m_abBuffer, 1);
    pb += dwPart;
    dwLength -= dwPart;
  }
  const DWORD dwBlocks = dwLength / 64;
  if (dwBlocks != 0) {
    Transform(pb, dwBlocks);
    pb += dwBlocks * 64;
    dwLength -= dwBlocks * 64;
  }
  if (dwLength != 0) std::memcpy(m_abBuffer, pb, dwLength);
}

void CMd5::Final(BYTE abDigest[kDigestBytes]) {
  BYTE abBits[8];
  StoreLe32(abBits, m_adwCount[0]);
  StoreLe32(abBits + 4, m_adwCount[1]);
  // One 0x80 byte, then zeros up to 56 bytes modulo 64, then the bit count.
  static const BYTE kPadding[64] = {0x80};
  const DWORD dwIndex = (m_adwCount[0] >> 3) & 0x3F;
  Update(kPadding, dwIndex < 56 ? 56 - dwIndex : 120 - dwIndex);
  Update(abBits, 8);
  for (int i = 0; i < 4; ++i) StoreLe32(abDigest + 4 * i, m_adwState[i]);
  // The context held the message's last bytes.
  SecureZero(this, sizeof *this);
}

void CMd5::Transform(const BYTE* pBlocks, DWORD dwBlocks) {
  DWORD a0 = m_adwState[0], b0 = m_adwState[1], c0 = m_adwState[2], d0 = m_adwState[3];
  for (; dwBlocks != 0; --dwBlocks, pBlocks += 64) {
    DWORD x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLe32(pBlocks + 4 * i);
    DWORD a = a0, b = b0, c = c0, d = d0;

    MD5_STEP(MD5_F, a, b, c, d, x[0], 0xD76AA478, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[1], 0xE8C7B756, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070DB, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[3], 0xC1BDCEEE, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[4], 0xF57C0FAF, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787C62A, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[6], 0xA8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[7], 0xFD469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098D8, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8B44F7AF, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[10], 0xFFFF5BB1, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895CD7BE, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6B901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[13], 0xFD987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[14], 0xA679438E, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49B40821, 22);

    MD5_STEP_G(a, b, c, d, x[1], 0xF61E2562, 5);
    MD5_STEP_G(d, a, b, c, x[6], 0xC040B340, 9);
    MD5_STEP_G(c, d, a, b, x[11], 0x265E5A51, 14);
    MD5_STEP_G(b, c, d, a, x[0], 0xE9B6C7AA, 20);
    MD5_STEP_G(a, b, c, d, x[5], 0xD62F105D, 5);
    MD5_STEP_G(d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP_G(c, d, a, b, x[15], 0xD8A1E681, 14);
    MD5_STEP_G(b, c, d, a, x[4], 0xE7D3FBC8, 20);
    MD5_STEP_G(a, b, c, d, x[9], 0x21E1CDE6, 5);
    MD5_STEP_G(d, a, b, c, x[14], 0xC33707D6, 9);
    MD5_STEP_G(c, d, a, b, x[3], 0xF4D50D87, 14);
    MD5_STEP_G(b, c, d, a, x[8], 0x455A14ED, 20);
    MD5_STEP_G(a, b, c, d, x[13], 0xA9E3E905, 5);
    MD5_STEP_G(d, a, b, c, x[2], 0xFCEFA3F8, 9);
    MD5_STEP_G(c, d, a, b, x[7], 0x676F02D9, 14);
    MD5_STEP_G(b, c, d, a, x[12], 0x8D2A4C8A, 20);

    MD5_STEP(MD5_H, a, b, c, d, x[5], 0xFFFA3942, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771F681, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6D9D6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[14], 0xFDE5380C, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[1], 0xA4BEEA44, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4BDECFA9, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[7], 0xF6BB4B60, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[10], 0xBEBFBC70, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289B7EC6, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[0], 0xEAA127FA, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[3], 0xD4EF3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881D05, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[9], 0xD9D4D039, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[12], 0xE6DB99E5, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1FA27CF8, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[2], 0xC4AC5665, 23);

    MD5_STEP(MD5_I, a, b, c, d, x[0], 0xF4292244, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432AFF97, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[14], 0xAB9423A7, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[5], 0xFC93A039, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655B59C3, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8F0CCC92, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[10], 0xFFEFF47D, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845DD1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6FA87E4F, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[15], 0xFE2CE6E0, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[6], 0xA3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4E0811A1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[4], 0xF7537E82, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[11], 0xBD3AF235, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2AD7D2BB, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[9], 0xEB86D391, 21);

    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
  }
  m_adwState[0] = a0;
  m_adwState[1] = b0;
  m_adwState[2] = c0;
  m_adwState[3] = d0;
}

void CMd5::Fingerprint(const CFingerprintSalts& salts, const CString& strText, CString& strFingerprint) {
  FingerprintList(salts, &strText, 1, strFingerprint);
}

void CMd5::FingerprintList(const CFingerprintSalts& salts, const CString* pastrTexts, int nTexts,
                           CString& strFingerprint) {
  Init();
  const std::string_view first = salts.First(), second = salts.Second();
  Update(first.data(), static_cast<DWORD>(first.size()));
  Update(second.data(), static_cast<DWORD>(second.size()));
  // The code units go in as little-endian byte pairs, through a small block
  // so that the byte order does not depend on the processor's.
  BYTE abUnits[256];
  for (int t = 0; t < nTexts; ++t) {
    const std::u16string& str = pastrTexts[t].Str();
    size_t i = 0;
    while (i < str.size()) {
      DWORD n = 0;
      for (; i < str.size() && n < sizeof abUnits; ++i, n += 2) {
        abUnits[n] = static_cast<BYTE>(str[i]);
        abUnits[n + 1] = static_cast<BYTE>(str[i] >> 8);
      }
      Update(abUnits, n);
    }
  }
  SecureZero(abUnits, sizeof abUnits);

  BYTE abDigest[kDigestBytes];
  Final(abDigest);
  strFingerprint.Format(u"%04X-%04X-%04X-%04X-%04X-%04X-%04X-%04X",
                        abDigest[0] | abDigest[1] << 8, abDigest[2] | abDigest[3] << 8,
                        abDigest[4] | abDigest[5] << 8, abDigest[6] | abDigest[7] << 8,
                        abDigest[8] | abDigest[9] << 8, abDigest[10] | abDigest[11] << 8,
                        abDigest[12] | abDigest[13] << 8, abDigest[14] | abDigest[15] << 8);
  SecureZero(abDigest, sizeof abDigest);
}
