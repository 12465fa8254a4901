// Running 32-bit checksums that detect damaged or wrongly deciphered data:
// CAdditiveChecksum (a byte sum, guards the notification packet body) and
// CCrc32Checksum (a table-driven CRC, guards the stored security keys).
//
// Usage: construct a checksum object on the stack, compute one value, drop
// it. The running value is 0xFFFFFFFF after construction and afterwards the
// last result. Checksum objects belong to the thread that made them; the CRC
// table cache is shared by all threads and locks itself.
#pragma once

#include <memory>

#include "platform/CString.h"
#include "platform/File.h"
#include "platform/Object.h"
#include "platform/Sync.h"
#include "platform/Types.h"

class CChecksum : public CObject {
 public:
  ~CChecksum() override;

  // Sets the running value to dwSeed, folds in dwLength bytes and returns
  // the new running value (the seed itself when dwLength is 0).
  virtual DWORD Update(const void* pData, DWORD dwLength, DWORD dwSeed) = 0;
  // Update seeded with the current running value.
  virtual DWORD Continue(const void* pData, DWORD dwLength);
  // Folds in the whole file, read in blocks of 2048 bytes while others are
  // kept from writing it. Throws CFileException (naming the path) when the
  // file cannot be opened or read; the running value is then unchanged.
  virtual DWORD ChecksumFile(const CString& strPath);
  // Folds in at most dwMaxLength bytes (0xFFFFFFFF: to the end of the file)
  // read from the file's position in blocks of nBlockSize bytes (0 takes
  // 2048). A failed read restores the running value and lets the
  // CFileException pass on.
  virtual DWORD ChecksumStream(CFile& file, DWORD dwMaxLength, UINT nBlockSize);

  DWORD GetChecksum() const { return m_dwChecksum; }

  static constexpr UINT kFileBlockSize = 2048;

 protected:
  CChecksum() = default;

  DWORD m_dwChecksum = 0xFFFFFFFF;
};

// Sum of the bytes (each 0 to 255) modulo 2^32, starting from the seed.
class CAdditiveChecksum : public CChecksum {
 public:
  CAdditiveChecksum() = default;
  DWORD Update(const void* pData, DWORD dwLength, DWORD dwSeed) override;
};

// One table of the cache: built once for a polynomial, read-only afterwards,
// alive until the cache is destroyed.
struct CCrcTableNode {
  DWORD m_adwTable[256];
  DWORD m_dwPolynomial;
  std::unique_ptr<CCrcTableNode> m_pNext;
};

// The CRC tables of the process, one per polynomial, in order of creation.
// Looking up and appending happen under the cache's lock, so threads may
// construct CCrc32Checksum objects at the same time.
class CCrcTableCache {
 public:
  CCrcTableCache() = default;
  virtual ~CCrcTableCache();
  CCrcTableCache(const CCrcTableCache&) = delete;
  CCrcTableCache& operator=(const CCrcTableCache&) = delete;

  // The table for the polynomial: the first node built for it, else a new
  // node appended at the tail of the list. Never null.
  const CCrcTableNode* GetTable(DWORD dwPolynomial);
  // The first node (null while the cache is empty); the list only grows.
  const CCrcTableNode* GetHead();

  // The cache of the process, created before the program's main work starts.
  static CCrcTableCache& Instance();

 protected:
  // Builds the reflected table of the polynomial: for each index c = i,
  // shifted right 8 times, XORed with the polynomial when the low bit fell out set.
  virtual std::unique_ptr<CCrcTableNode> CreateTable(DWORD dwPolynomial);

 private:
  CCriticalSection m_lock;
  std::unique_ptr<CCrcTableNode> m_pHead;
};

// v = (v >> 8) XOR T[(v XOR b) AND 0xFF] for every byte, no final inversion:
// with polynomial 0xEDB88320 and seed 0xFFFFFFFF the result is the
// complement of the usual CRC-32.
class CCrc32Checksum : public CChecksum {
 public:
  static constexpr DWORD kPolynomialCrc32 = 0xEDB88320;

  // Takes the polynomial's table from the cache (the process's cache unless
  // another is given), building it on first use.
  explicit CCrc32Checksum(DWORD dwPolynomial, CCrcTableCache& cache = CCrcTableCache::Instance());
  DWORD Update(const void* pData, DWORD dwLength, DWORD dwSeed) override;

 private:
  const CCrcTableNode* m_pNode;  // owned by the cache
};
