#include "agent/WideText.h"

#include <new>
#include <utility>

CWideText::~CWideText() { Release(); }

CWideText::CWideText(CWideText&& other) noexcept
    : m_nCapacity(std::exchange(other.m_nCapacity, 0)),
      m_nLength(std::exchange(other.m_nLength, 0)),
      m_pData(std::move(other.m_pData)) {}

CWideText& CWideText::operator=(CWideText&& other) noexcept {
  if (this != &other) {
    Release();
    m_nCapacity = std::exchange(other.m_nCapacity, 0);
    m_nLength = std::exchange(other.m_nLength, 0);
    m_pData = std::move(other.m_pData);
  }
  return *this;
}

void CWideText::Release() {
  if (m_pData) SecureZero(m_pData.get(), m_nCapacity * sizeof(char16_t));
  m_pData.reset();
  m_nCapacity = 0;
  m_nLength = 0;
}

void CWideText::Set(std::u16string_view text) {
  char16_t* p = Prepare(text.size());
  if (!p) return;
  for (size_t i = 0; i < text.size(); ++i) p[i] = text[i];
  SetLength(text.size());
}

void CWideText::Empty() {
  if (m_pData) SecureZero(m_pData.get(), m_nLength * sizeof(char16_t));
  m_nLength = 0;
}

char16_t* CWideText::Prepare(size_t nChars) {
  Empty();
  if (nChars + 1 > m_nCapacity) {
    std::unique_ptr<char16_t[]> p(new (std::nothrow) char16_t[nChars + 1]);
    if (!p) return nullptr;
    Release();
    m_pData = std::move(p);
    m_nCapacity = nChars + 1;
  }
  m_pData[0] = 0;
  return m_pData.get();
}

void CWideText::SetLength(size_t nChars) {
  if (!m_pData || nChars >= m_nCapacity) return;
  m_nLength = nChars;
  m_pData[nChars] = 0;
}

bool CWideTextTable::SetCount(size_t nCount) {
  if (nCount > m_nCapacity) {
    std::unique_ptr<CWideText[]> p(new (std::nothrow) CWideText[nCount]);
    if (!p) return false;
    for (size_t i = 0; i < m_nCount; ++i) p[i] = std::move(m_pEntries[i]);
    m_pEntries = std::move(p);
    m_nCapacity = nCount;
  }
  for (size_t i = m_nCount; i < nCount; ++i) m_pEntries[i].Empty();
  for (size_t i = nCount; i < m_nCount; ++i) m_pEntries[i].Empty();
  m_nCount = nCount;
  return true;
}

void CWideTextTable::Empty() {
  for (size_t i = 0; i < m_nCount; ++i) m_pEntries[i].Empty();
  m_nCount = 0;
}

const CWideText& CWideTextTable::GetAt(size_t i) const {
  static const CWideText s_empty;
  return i < m_nCount ? m_pEntries[i] : s_empty;
}

CIntVector::~CIntVector() {
  if (m_pData) SecureZero(m_pData.get(), m_nCapacity * sizeof(DWORD));
}

bool CIntVector::SetCount(size_t nCount) {
  if (nCount > m_nCapacity) {
    size_t nNew = nCount < 2 * m_nCapacity ? 2 * m_nCapacity : nCount;
    std::unique_ptr<DWORD[]> p(new (std::nothrow) DWORD[nNew]);
    if (!p) return false;
    for (size_t i = 0; i < m_nCount; ++i) p[i] = m_pData[i];
    if (m_pData) SecureZero(m_pData.get(), m_nCapacity * sizeof(DWORD));
    m_pData = std::move(p);
    m_nCapacity = nNew;
  }
  for (size_t i = m_nCount; i < nCount; ++i) m_pData[i] = 0;
  if (nCount < m_nCount) SecureZero(m_pData.get() + nCount, (m_nCount - nCount) * sizeof(DWORD));
  m_nCount = nCount;
  return true;
}

bool CIntVector::Add(DWORD dwValue) {
  if (!SetCount(m_nCount + 1)) return false;
  m_pData[m_nCount - 1] = dwValue;
  return true;
}

void CIntVector::Empty() { SetCount(0); }
