// The containers the agent message codec keeps received values in:
//
//   CWideText       one UTF-16 text in a buffer of its own that only grows;
//   CWideTextTable  a counted table of CWideText entries;
//   CIntVector      a counted array of 32-bit integers.
//
// Agent messages carry passwords and keys, so every one of these wipes its
// storage when the storage is released (emptied, regrown or destroyed).
//
// Thread safety: values; an object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/CString.h"
#include "platform/Types.h"

class CWideText {
 public:
  CWideText() = default;
  ~CWideText();
  CWideText(CWideText&& other) noexcept;
  CWideText& operator=(CWideText&& other) noexcept;
  CWideText(const CWideText&) = delete;
  CWideText& operator=(const CWideText&) = delete;

  void Set(std::u16string_view text);
  // Length 0; the characters held so far are wiped, the buffer kept.
  void Empty();

  // Room for nChars characters and the terminator, for a conversion that
  // writes straight into the text; the old content is wiped. Returns null
  // when memory runs out. SetLength then fixes the length written.
  char16_t* Prepare(size_t nChars);
  void SetLength(size_t nChars);

  size_t GetLength() const { return m_nLength; }
  bool IsEmpty() const { return m_nLength == 0; }
  std::u16string_view View() const { return std::u16string_view(m_pData ? m_pData.get() : u"", m_nLength); }
  CString ToString() const { return CString(View()); }

 private:
  void Release();

  size_t m_nCapacity = 0;  // characters, the terminator included
  size_t m_nLength = 0;
  std::unique_ptr<char16_t[]> m_pData;
};

class CWideTextTable {
 public:
  CWideTextTable() = default;
  CWideTextTable(const CWideTextTable&) = delete;
  CWideTextTable& operator=(const CWideTextTable&) = delete;

  size_t GetCount() const { return m_nCount; }
  // Sets the count, growing the table when needed; entries beyond the old
  // count start empty. False when memory runs out (the table is unchanged).
  bool SetCount(size_t nCount);
  // Wipes the entries in use and sets the count to 0.
  void Empty();
  // An entry outside the count reads as a shared empty entry.
  const CWideText& GetAt(size_t i) const;
  // Entry i, which must be below the count.
  CWideText& At(size_t i) { return m_pEntries[i]; }

 private:
  size_t m_nCount = 0;
  size_t m_nCapacity = 0;
  std::unique_ptr<CWideText[]> m_pEntries;
};

class CIntVector {
 public:
  CIntVector() = default;
  ~CIntVector();
  CIntVector(const CIntVector&) = delete;
  CIntVector& operator=(const CIntVector&) = delete;

  size_t GetCount() const { return m_nCount; }
  const DWORD* GetData() const { return m_pData.get(); }
  // 0 outside the count.
  DWORD GetAt(size_t i) const { return i < m_nCount ? m_pData[i] : 0; }
  void SetAt(size_t i, DWORD dwValue) { m_pData[i] = dwValue; }
  // Sets the count, growing when needed; new integers are 0. False when
  // memory runs out (the vector is unchanged).
  bool SetCount(size_t nCount);
  bool Add(DWORD dwValue);
  // Wipes the integers and sets the count to 0.
  void Empty();

 private:
  size_t m_nCount = 0;
  size_t m_nCapacity = 0;
  std::unique_ptr<DWORD[]> m_pData;
};
