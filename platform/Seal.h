// Sealing data at rest: authenticated encryption (AES-256-GCM) under a
// random key that only this service's account can read.
//
// A sealed block is the 12-byte nonce, the cipher text (as long as the
// plain text) and the 16-byte tag. Every block gets a fresh random nonce,
// so one key may seal any number of blocks a state file will ever hold.
// The "associated data" is authenticated with the block but not stored in
// it: a caller binds a block to its place (a file's identity, a record's
// number) by passing the same bytes to SealBytes and OpenSealed, so that a
// block moved elsewhere no longer opens.
//
// Backed by the system's libcrypto (OpenSSL) on Linux and by CNG (bcrypt)
// on Windows.
//
// Keys: the key file holds one random key for one purpose (the retry
// list's, the client queue's). On Linux it is a regular file of mode 0600
// owned by this account, holding the 32 key bytes; on Windows it holds the
// key protected with DPAPI for this machine, in a folder whose access list
// admits this account alone (the data folder). A key that cannot be read
// is never replaced by a new one: everything sealed under it would be lost.
//
// Thread safety: the functions keep no state; a CSealKey may be read by
// any number of threads at once.
#pragma once

#include <cstddef>
#include <string>

#include "platform/CString.h"
#include "platform/Types.h"

constexpr size_t kSealKeyBytes = 32;
constexpr size_t kSealNonceBytes = 12;
constexpr size_t kSealTagBytes = 16;
// What sealing adds to the plain text.
constexpr size_t kSealOverheadBytes = kSealNonceBytes + kSealTagBytes;

// A key for SealBytes and OpenSealed; wiped when destroyed.
class CSealKey {
 public:
  CSealKey() = default;
  ~CSealKey() { Clear(); }
  CSealKey(const CSealKey& o) { *this = o; }
  CSealKey& operator=(const CSealKey& o);

  // Takes the first kSealKeyBytes bytes at p (tests, and the key file).
  void Set(const void* p);
  void Clear();
  bool IsSet() const { return m_bSet; }
  const BYTE* Bytes() const { return m_ab; }

 private:
  BYTE m_ab[kSealKeyBytes] = {};
  bool m_bSet = false;
};

// Seals n plain bytes at p under the key, with nAad bytes of associated data
// at pAad; sealed receives nonce, cipher text and tag. FALSE with the reason
// when the system's cipher or random source failed (sealed is then empty).
BOOL SealBytes(const CSealKey& key, const void* pAad, size_t nAad, const void* p, size_t n, std::string& sealed,
               CString& strError);

// Opens a block SealBytes made: TRUE with the plain text when the key and
// the associated data are the ones it was sealed with and no byte was
// changed; FALSE otherwise (plain is then empty; nothing of a block that
// does not authenticate is ever handed out).
BOOL OpenSealed(const CSealKey& key, const void* pAad, size_t nAad, const void* p, size_t n, std::string& plain);

// Reads the key kept in strPath. 1 when read, 0 when there is no key file,
// -1 with the reason in strError when the file is there but cannot be used
// (another owner, open to others, not this machine's, damaged).
int LoadSealKey(const CString& strPath, CSealKey& key, CString& strError);

// The key kept in strPath; a new random key is made and kept there when the
// file does not exist. Two processes that make one at the same moment end up
// with the same key (the first one kept wins). FALSE with the reason when no
// key could be read or kept.
BOOL LoadOrCreateSealKey(const CString& strPath, CSealKey& key, CString& strError);
