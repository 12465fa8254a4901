#include "crypto/Blowfish.h"

#include <cstddef>
#include <cstring>

#include "crypto/BlowfishTables.h"
#include "platform/Text.h"

const BYTE CBlowfish::s_abInitVector[CBlowfish::kBlockBytes] = {0x3C, 0x71, 0xA4, 0x0E, 0x5B, 0xD2, 0x86, 0x1F};

namespace {

// Blocks are read and written big-endian whatever the processor's order;
// the compiler turns these into one load or store with a byte swap.
inline DWORD LoadBe32(const BYTE* p) {
  return (DWORD(p[0]) << 24) | (DWORD(p[1]) << 16) | (DWORD(p[2]) << 8) | DWORD(p[3]);
}

inline void StoreBe32(BYTE* p, DWORD v) {
  p[0] = static_cast<BYTE>(v >> 24);
  p[1] = static_cast<BYTE>(v >> 16);
  p[2] = static_cast<BYTE>(v >> 8);
  p[3] = static_cast<BYTE>(v);
}

using SBoxes = const DWORD (*)[256];

[[gnu::always_inline]] inline DWORD F(SBoxes S, DWORD x) {
  return ((S[0][x >> 24] + S[1][(x >> 16) & 0xFF]) ^ S[2][(x >> 8) & 0xFF]) + S[3][x & 0xFF];
}

// The sixteen rounds without the swaps: the two halves take turns, and each
// P entry is folded into the half it is XORed into next, so that one round
// is one F and two XORs on the critical path.
[[gnu::always_inline]] inline void Encipher(const DWORD* P, SBoxes S, DWORD& l, DWORD& r) {
  DWORD a = l ^ P[0];
  DWORD b = r;
#pragma GCC unroll 8
  for (int i = 1; i < 17; i += 2) {
    b ^= F(S, a) ^ P[i];
    a ^= F(S, b) ^ P[i + 1];
  }
  l = b ^ P[17];
  r = a;
}

[[gnu::always_inline]] inline void Decipher(const DWORD* P, SBoxes S, DWORD& l, DWORD& r) {
  DWORD a = l ^ P[17];
  DWORD b = r;
#pragma GCC unroll 8
  for (int i = 16; i > 0; i -= 2) {
    b ^= F(S, a) ^ P[i];
    a ^= F(S, b) ^ P[i - 1];
  }
  l = b ^ P[0];
  r = a;
}

// Two independent blocks at once, for chains that allow it.
[[gnu::always_inline]] inline void Decipher2(const DWORD* P, SBoxes S, DWORD& l0, DWORD& r0, DWORD& l1, DWORD& r1) {
  DWORD a0 = l0 ^ P[17], b0 = r0;
  DWORD a1 = l1 ^ P[17], b1 = r1;
#pragma GCC unroll 8
  for (int i = 16; i > 0; i -= 2) {
    b0 ^= F(S, a0) ^ P[i];
    b1 ^= F(S, a1) ^ P[i];
    a0 ^= F(S, b0) ^ P[i - 1];
    a1 ^= F(S, b1) ^ P[i - 1];
  }
  l0 = b0 ^ P[0];
  r0 = a0;
  l1 = b1 ^ P[0];
  r1 = a1;
}

// Four independent blocks at once.
[[gnu::always_inline]] inline void Decipher4(const DWORD* P, SBoxes S, DWORD (&l)[4], DWORD (&r)[4]) {
  DWORD a[4], b[4];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    a[k] = l[k] ^ P[17];
    b[k] = r[k];
  }
#pragma GCC unroll 8
  for (int i = 16; i > 0; i -= 2) {
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) b[k] ^= F(S, a[k]) ^ P[i];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) a[k] ^= F(S, b[k]) ^ P[i - 1];
  }
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    l[k] = b[k] ^ P[0];
    r[k] = a[k];
  }
}

}  // namespace

CBlowfish::CBlowfish(const CString& strKey) {
  // Only the first 72 key bytes count, so longer text is simply cut there;
  // the terminating zero belongs to the key whenever it fits.
  char achKey[kMaxKeyBytes];
  size_t n = WideToAnsiBuffer(strKey.Str(), achKey, sizeof achKey);
  if (n < sizeof achKey) achKey[n++] = 0;
  SetKey(achKey, static_cast<int>(n));
  SecureZero(achKey, sizeof achKey);
}

void CBlowfish::SetKey(const void* pKey, int nKeyLength) {
  LoadKey(pKey, nKeyLength);
  CBlowfish* self[1] = {this};
  Schedule<1>(self);
}

void CBlowfish::LoadKey(const void* pKey, int nKeyLength) {
  static_assert(offsetof(CBlowfish, m_S) == sizeof(m_P), "the S-boxes follow the P-array");
  static_assert(sizeof(CBlowfish) == sizeof(g_adwBlowfishInit), "the object is the key schedule");
  std::memcpy(m_P, g_adwBlowfishInit, sizeof m_P);
  std::memcpy(m_S, g_adwBlowfishInit + 18, sizeof m_S);

  // The length counts by its low 16 bits, signed. A 16-bit value that is not
  // positive walks back to the first byte after every byte, as the standard
  // routines do; a caller that gave no key at all gets one zero byte.
  static const BYTE kNoKey = 0;
  const BYTE* pbKey = static_cast<const BYTE*>(pKey);
  int n = static_cast<short>(static_cast<unsigned>(nKeyLength) & 0xFFFF);
  if (n > kMaxKeyBytes) n = kMaxKeyBytes;
  if (nKeyLength <= 0 || pbKey == nullptr) {
    pbKey = &kNoKey;
    n = 1;
  } else if (n < 1) {
    n = 1;
  }

  int j = 0;
  for (DWORD& p : m_P) {
    DWORD dw = 0;
    for (int k = 0; k < 4; ++k) {
      dw = (dw << 8) | pbKey[j];
      if (++j >= n) j = 0;
    }
    p ^= dw;
  }
}

// The encipherments of the schedules of N ciphers, side by side: each one
// sees the entries of its own schedule replaced before it.
template <int N>
void CBlowfish::Schedule(CBlowfish* const apCiphers[]) {
  DWORD l[N] = {}, r[N] = {};
  auto step = [&](auto store) {
    DWORD a[N], b[N];
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) {
      a[k] = l[k] ^ apCiphers[k]->m_P[0];
      b[k] = r[k];
    }
#pragma GCC unroll 8
    for (int i = 1; i < 17; i += 2) {
#pragma GCC unroll 4
      for (int k = 0; k < N; ++k) b[k] ^= F(apCiphers[k]->m_S, a[k]) ^ apCiphers[k]->m_P[i];
#pragma GCC unroll 4
      for (int k = 0; k < N; ++k) a[k] ^= F(apCiphers[k]->m_S, b[k]) ^ apCiphers[k]->m_P[i + 1];
    }
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) {
      l[k] = b[k] ^ apCiphers[k]->m_P[17];
      r[k] = a[k];
      store(k);
    }
  };
  for (int i = 0; i < 18; i += 2) {
    step([&](int k) {
      apCiphers[k]->m_P[i] = l[k];
      apCiphers[k]->m_P[i + 1] = r[k];
    });
  }
  for (int box = 0; box < 4; ++box) {
    for (int i = 0; i < 256; i += 2) {
      step([&](int k) {
        apCiphers[k]->m_S[box][i] = l[k];
        apCiphers[k]->m_S[box][i + 1] = r[k];
      });
    }
  }
  SecureZero(l, sizeof l);
  SecureZero(r, sizeof r);
}

void CBlowfish::SetKeys(CBlowfish* const apCiphers[], const CKey aKeys[], int nCiphers) {
  for (int i = 0; i < nCiphers; ++i) apCiphers[i]->LoadKey(aKeys[i].pKey, aKeys[i].nKeyLength);
  int i = 0;
  for (; i + 4 <= nCiphers; i += 4) Schedule<4>(apCiphers + i);
  if (i + 2 <= nCiphers) {
    Schedule<2>(apCiphers + i);
    i += 2;
  }
  if (i < nCiphers) Schedule<1>(apCiphers + i);
}

void CBlowfish::SetKeys(CBlowfish* const apCiphers[], const CString* const apstrKeys[], int nCiphers) {
  for (int i = 0; i < nCiphers;) {
    const int n = nCiphers - i < 4 ? nCiphers - i : 4;
    char achKeys[4][kMaxKeyBytes];
    CKey aKeys[4];
    for (int k = 0; k < n; ++k) {
      size_t nBytes = WideToAnsiBuffer(apstrKeys[i + k]->Str(), achKeys[k], sizeof achKeys[k]);
      if (nBytes < sizeof achKeys[k]) achKeys[k][nBytes++] = 0;
      aKeys[k] = {achKeys[k], static_cast<int>(nBytes)};
    }
    SetKeys(apCiphers + i, aKeys, n);
    SecureZero(achKeys, sizeof achKeys);
    i += n;
  }
}

void CBlowfish::Wipe() {
  SecureZero(m_P, sizeof m_P);
  SecureZero(m_S, sizeof m_S);
}

BOOL CBlowfish::Encrypt(void* pBuffer, DWORD dwLength) const {
  if (dwLength % kBlockBytes != 0) return FALSE;
  BYTE abVector[kBlockBytes];
  std::memcpy(abVector, s_abInitVector, sizeof abVector);
  ChainBlocks(pBuffer, pBuffer, dwLength, abVector, encipher);
  return TRUE;
}

BOOL CBlowfish::Decrypt(void* pBuffer, DWORD dwLength) const {
  if (dwLength % kBlockBytes != 0) return FALSE;
  BYTE abVector[kBlockBytes];
  std::memcpy(abVector, s_abInitVector, sizeof abVector);
  ChainBlocks(pBuffer, pBuffer, dwLength, abVector, decipher);
  return TRUE;
}

void CBlowfish::ProcessBlock(DWORD& dwLeft, DWORD& dwRight, Direction eDirection) const {
  if (eDirection == encipher) Encipher(m_P, m_S, dwLeft, dwRight);
  else Decipher(m_P, m_S, dwLeft, dwRight);
}

void CBlowfish::ChainBlocks(const void* pIn, void* pOut, DWORD dwLength, BYTE abVector[kBlockBytes],
                            Direction eDirection) const {
  const BYTE* pbIn = static_cast<const BYTE*>(pIn);
  BYTE* pbOut = static_cast<BYTE*>(pOut);
  DWORD dwChainL = LoadBe32(abVector);
  DWORD dwChainR = LoadBe32(abVector + 4);
  const DWORD dwBlocks = dwLength / kBlockBytes;

  if (eDirection == encipher) {
    for (DWORD n = 0; n < dwBlocks; ++n, pbIn += kBlockBytes, pbOut += kBlockBytes) {
      DWORD l = LoadBe32(pbIn) ^ dwChainL;
      DWORD r = LoadBe32(pbIn + 4) ^ dwChainR;
      Encipher(m_P, m_S, l, r);
      StoreBe32(pbOut, l);
      StoreBe32(pbOut + 4, r);
      dwChainL = l;
      dwChainR = r;
    }
  } else {
    // Deciphered blocks do not depend on each other, so four (then two) go
    // through the rounds side by side. All their ciphertext blocks are read
    // before any output is written, which keeps deciphering in place
    // correct.
    DWORD n = 0;
    for (; n + 4 <= dwBlocks; n += 4, pbIn += 4 * kBlockBytes, pbOut += 4 * kBlockBytes) {
      DWORD adwCipherL[4], adwCipherR[4], l[4], r[4];
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        l[k] = adwCipherL[k] = LoadBe32(pbIn + 8 * k);
        r[k] = adwCipherR[k] = LoadBe32(pbIn + 8 * k + 4);
      }
      Decipher4(m_P, m_S, l, r);
      StoreBe32(pbOut, l[0] ^ dwChainL);
      StoreBe32(pbOut + 4, r[0] ^ dwChainR);
#pragma GCC unroll 3
      for (int k = 1; k < 4; ++k) {
        StoreBe32(pbOut + 8 * k, l[k] ^ adwCipherL[k - 1]);
        StoreBe32(pbOut + 8 * k + 4, r[k] ^ adwCipherR[k - 1]);
      }
      dwChainL = adwCipherL[3];
      dwChainR = adwCipherR[3];
    }
    for (; n + 2 <= dwBlocks; n += 2, pbIn += 2 * kBlockBytes, pbOut += 2 * kBlockBytes) {
      const DWORD dwCipherL0 = LoadBe32(pbIn), dwCipherR0 = LoadBe32(pbIn + 4);
      const DWORD dwCipherL1 = LoadBe32(pbIn + 8), dwCipherR1 = LoadBe32(pbIn + 12);
      DWORD l0 = dwCipherL0, r0 = dwCipherR0, l1 = dwCipherL1, r1 = dwCipherR1;
      Decipher2(m_P, m_S, l0, r0, l1, r1);
      StoreBe32(pbOut, l0 ^ dwChainL);
      StoreBe32(pbOut + 4, r0 ^ dwChainR);
      StoreBe32(pbOut + 8, l1 ^ dwCipherL0);
      StoreBe32(pbOut + 12, r1 ^ dwCipherR0);
      dwChainL = dwCipherL1;
      dwChainR = dwCipherR1;
    }
    if (n < dwBlocks) {
      const DWORD dwCipherL = LoadBe32(pbIn);
      const DWORD dwCipherR = LoadBe32(pbIn + 4);
      DWORD l = dwCipherL, r = dwCipherR;
      Decipher(m_P, m_S, l, r);
      StoreBe32(pbOut, l ^ dwChainL);
      StoreBe32(pbOut + 4, r ^ dwChainR);
      dwChainL = dwCipherL;
      dwChainR = dwCipherR;
    }
  }
  StoreBe32(abVector, dwChainL);
  StoreBe32(abVector + 4, dwChainR);
}
