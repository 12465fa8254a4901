// CBlowfish: the Blowfish block cipher (64-bit blocks, 16 rounds, keys of up
// to 72 bytes) in cipher block chaining mode with a fixed initialisation
// vector. The notification packet body, the agent messages, the agent
// handshake and the stored security keys are all enciphered with it, so the
// key conventions below are shared with every peer of the product family.
//
// Usage: construct an object with the key on the stack, encipher or decipher
// one buffer in place, drop the object. The object holds its whole key
// schedule (4168 bytes); neither construction nor use allocates.
//
// Thread safety: an object is used by one thread at a time; the only shared
// data (the initial table and the fixed vector) are read-only, so any number
// of objects may work at once.
#pragma once

#include "platform/CString.h"
#include "platform/Types.h"

class CBlowfish {
 public:
  enum Direction { encipher, decipher };

  static constexpr int kMaxKeyBytes = 72;
  static constexpr DWORD kBlockBytes = 8;
  // The initialisation vector every Encrypt and Decrypt starts from.
  static const BYTE s_abInitVector[kBlockBytes];

  // Key bytes: only the low 16 bits of nKeyLength count, as a signed number;
  // more than 72 bytes count as 72. A key of no bytes (nKeyLength <= 0) is
  // taken as one zero byte and pKey is not read.
  CBlowfish(const void* pKey, int nKeyLength) { SetKey(pKey, nKeyLength); }
  // An object whose schedule SetKey or SetKeys builds later; until then it
  // holds none and must not be used.
  struct CUnkeyed {};
  explicit CBlowfish(CUnkeyed) {}
  // Key text: converted to the ANSI code page; the key is the converted bytes
  // followed by their terminating zero byte (n single-byte characters give
  // n + 1 key bytes). Text longer than 72 bytes is cut at 72 bytes.
  explicit CBlowfish(const CString& strKey);

  // Builds the key schedule (see the constructor from key bytes).
  void SetKey(const void* pKey, int nKeyLength);

  // Builds the schedules of several ciphers at once, each from its own key
  // as SetKey does. A schedule is 521 encipherments, each waiting for the
  // one before: two or four independent ones go through the rounds side by
  // side in about the time of one. Takes up to four ciphers per pass.
  struct CKey {
    const void* pKey;
    int nKeyLength;
  };
  static void SetKeys(CBlowfish* const apCiphers[], const CKey aKeys[], int nCiphers);
  // The same for key texts, as the constructor from a CString takes them;
  // the ANSI copies are wiped.
  static void SetKeys(CBlowfish* const apCiphers[], const CString* const apstrKeys[], int nCiphers);

  // Clears the schedule (of a key from a secret, once it has served).
  void Wipe();

  // Enciphers or deciphers dwLength bytes in place, chaining from the fixed
  // initialisation vector. FALSE, with the buffer untouched, when dwLength is
  // not a multiple of 8. Nothing carries over from one call to the next.
  BOOL Encrypt(void* pBuffer, DWORD dwLength) const;
  BOOL Decrypt(void* pBuffer, DWORD dwLength) const;

  // Transforms one block (L, R) in place.
  void ProcessBlock(DWORD& dwLeft, DWORD& dwRight, Direction eDirection) const;

  // CBC over whole blocks: dwLength must be a multiple of 8 (a trailing
  // partial block is left alone). pIn and pOut may be the same buffer.
  // abVector holds the chaining vector on entry and the last ciphertext block
  // on return.
  void ChainBlocks(const void* pIn, void* pOut, DWORD dwLength, BYTE abVector[kBlockBytes],
                   Direction eDirection) const;

 private:
  // The initial table with the key folded into the P-array: the schedule's
  // start. Returns nothing that is not in the object.
  void LoadKey(const void* pKey, int nKeyLength);
  template <int N>
  static void Schedule(CBlowfish* const apCiphers[]);

  // The key schedule, the S-boxes directly after the P-array.
  DWORD m_P[18];
  DWORD m_S[4][256];
};
