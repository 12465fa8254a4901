#include "crypto/Checksum.h"

#include <vector>

CChecksum::~CChecksum() = default;

DWORD CChecksum::Continue(const void* pData, DWORD dwLength) { return Update(pData, dwLength, m_dwChecksum); }

DWORD CChecksum::ChecksumFile(const CString& strPath) {
  CFile file;
  CFileException error;
  if (!file.Open(strPath, CFile::modeRead | CFile::shareDenyWrite | CFile::typeBinary, &error)) {
    if (error.m_strFileName.IsEmpty()) error.m_strFileName = strPath;
    throw error;
  }
  ChecksumStream(file, 0xFFFFFFFF, kFileBlockSize);
  file.Close();
  return m_dwChecksum;
}

DWORD CChecksum::ChecksumStream(CFile& file, DWORD dwMaxLength, UINT nBlockSize) {
  const DWORD dwSaved = m_dwChecksum;
  // A block size of 0 would ask for nothing for ever.
  if (nBlockSize == 0) nBlockSize = kFileBlockSize;
  if (dwMaxLength < nBlockSize) nBlockSize = dwMaxLength;
  if (nBlockSize == 0) return m_dwChecksum;

  std::vector<BYTE> buffer(nBlockSize);
  UINT nAsk = nBlockSize;
  try {
    for (;;) {
      const UINT nRead = file.Read(buffer.data(), nAsk);
      Update(buffer.data(), nRead, m_dwChecksum);
      dwMaxLength -= nRead;
      if (nRead < nAsk || dwMaxLength == 0) break;
      if (dwMaxLength < nAsk) nAsk = dwMaxLength;
    }
  } catch (const CFileException&) {
    m_dwChecksum = dwSaved;
    throw;
  }
  return m_dwChecksum;
}

DWORD CAdditiveChecksum::Update(const void* pData, DWORD dwLength, DWORD dwSeed) {
  const BYTE* pb = static_cast<const BYTE*>(pData);
  DWORD dwSum = dwSeed;
  for (DWORD i = 0; i < dwLength; ++i) dwSum += pb[i];
  m_dwChecksum = dwSum;
  return dwSum;
}

CCrcTableCache::~CCrcTableCache() {
  // Unlink node by node so that a long list cannot recurse deeply.
  while (m_pHead) m_pHead = std::move(m_pHead->m_pNext);
}

const CCrcTableNode* CCrcTableCache::GetTable(DWORD dwPolynomial) {
  CSingleLock lock(&m_lock, true);
  std::unique_ptr<CCrcTableNode>* ppLink = &m_pHead;
  while (*ppLink) {
    if ((*ppLink)->m_dwPolynomial == dwPolynomial) return ppLink->get();
    ppLink = &(*ppLink)->m_pNext;
  }
  *ppLink = CreateTable(dwPolynomial);
  return ppLink->get();
}

const CCrcTableNode* CCrcTableCache::GetHead() {
  CSingleLock lock(&m_lock, true);
  return m_pHead.get();
}

std::unique_ptr<CCrcTableNode> CCrcTableCache::CreateTable(DWORD dwPolynomial) {
  auto pNode = std::make_unique<CCrcTableNode>();
  for (DWORD i = 0; i < 256; ++i) {
    DWORD c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ dwPolynomial : c >> 1;
    pNode->m_adwTable[i] = c;
  }
  pNode->m_dwPolynomial = dwPolynomial;
  return pNode;
}

CCrcTableCache& CCrcTableCache::Instance() {
  static CCrcTableCache s_cache;
  return s_cache;
}

namespace {
// Creates the process's cache while the program starts, before any thread of
// its main work can ask for it.
[[maybe_unused]] CCrcTableCache& s_rStartupCache = CCrcTableCache::Instance();
}  // namespace

CCrc32Checksum::CCrc32Checksum(DWORD dwPolynomial, CCrcTableCache& cache) : m_pNode(cache.GetTable(dwPolynomial)) {}

DWORD CCrc32Checksum::Update(const void* pData, DWORD dwLength, DWORD dwSeed) {
  const BYTE* pb = static_cast<const BYTE*>(pData);
  const DWORD* T = m_pNode->m_adwTable;
  DWORD v = dwSeed;
  for (DWORD i = 0; i < dwLength; ++i) v = (v >> 8) ^ T[(v ^ pb[i]) & 0xFF];
  m_dwChecksum = v;
  return v;
}
