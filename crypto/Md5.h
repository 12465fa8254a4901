// CMd5: the MD5 message digest of RFC 1321, and the fingerprints derived
// from it: short texts that serve as the machine identity, the key of the
// stored security keys and the session texts of the agent handshake.
//
// A fingerprint is the digest of two salt texts (crypto/FingerprintSalt.h:
// the site's, read through agent/FingerprintSalts.h, or the built-in ones)
// followed by the UTF-16LE code units of the given texts, shown as eight
// groups of four upper-case hexadecimal digits, "XXXX-XXXX-...-XXXX"
// (39 characters). Each group is a little-endian pair of digest bytes: bytes
// D4 1D print as 1DD4.
//
// Usage: construct on the stack; Fingerprint and FingerprintList start with
// their own Init, so one object serves any number of fingerprints. Each
// thread uses its own object; nothing is shared but the read-only salts.
#pragma once

#include "crypto/FingerprintSalt.h"
#include "platform/CString.h"
#include "platform/Types.h"

class CMd5 {
 public:
  static constexpr int kDigestBytes = 16;
  static constexpr int kFingerprintLength = 39;

  // The whole context is zero until Init.
  CMd5() = default;

  void Init();
  // Digests dwLength bytes, keeping a partial block for the next call.
  void Update(const void* pData, DWORD dwLength);
  // Pads, writes the digest, then zeroes the whole context.
  void Final(BYTE abDigest[kDigestBytes]);

  // Fingerprint of a list holding the one text.
  void Fingerprint(const CFingerprintSalts& salts, const CString& strText, CString& strFingerprint);
  // Fingerprint of nTexts texts in list order (none when nTexts <= 0).
  void FingerprintList(const CFingerprintSalts& salts, const CString* pastrTexts, int nTexts,
                       CString& strFingerprint);
  void FingerprintList(const CFingerprintSalts& salts, const CStringArray& astrTexts, CString& strFingerprint) {
    FingerprintList(salts, astrTexts.data(), static_cast<int>(astrTexts.size()), strFingerprint);
  }
  // The same with the built-in salt texts.
  void Fingerprint(const CString& strText, CString& strFingerprint) {
    Fingerprint(CFingerprintSalts(), strText, strFingerprint);
  }
  void FingerprintList(const CString* pastrTexts, int nTexts, CString& strFingerprint) {
    FingerprintList(CFingerprintSalts(), pastrTexts, nTexts, strFingerprint);
  }
  void FingerprintList(const CStringArray& astrTexts, CString& strFingerprint) {
    FingerprintList(CFingerprintSalts(), astrTexts, strFingerprint);
  }

 private:
  void Transform(const BYTE* pBlocks, DWORD dwBlocks);

  DWORD m_adwState[4] = {};
  DWORD m_adwCount[2] = {};  // message bits, low word first
  BYTE m_abBuffer[64] = {};
};
