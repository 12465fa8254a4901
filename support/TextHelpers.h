// Small helpers on texts and lists of texts.
#pragma once

#include <memory>

#include "platform/CString.h"

// Splits at every occurrence of ch: n occurrences give n + 1 pieces, empty
// ones included. An empty text gives an empty list.
void SplitAtChar(const CString& strText, char16_t ch, CStringArray& arrOut);
// Splits at every occurrence of strSeparator. Matches are sought at every
// position, also inside a separator just cut. A text without the separator
// gives one entry; an empty text an empty list.
void SplitAtText(const CString& strText, const CString& strSeparator, CStringArray& arrOut);
// Replaces every chFind by chReplace.
void ReplaceChar(CString& strText, char16_t chFind, char16_t chReplace);
// Finds strPattern (given in lower case) in the lower-cased text; when found,
// replaces every occurrence of the text's own characters at that match by
// strReplacement, left to right without overlapping, and returns TRUE.
BOOL ReplaceFirstNoCase(CString& strText, const CString& strPattern, const CString& strReplacement);
// The elements with strSeparator between each two; an empty list gives "".
CString JoinLines(const CStringArray& arrLines, const CString& strSeparator);

// Appends one formatted line; a missing or empty format appends an empty line.
template <typename... Args>
void AppendFormatted(CStringArray& arrLines, LPCTSTR pszFormat, const Args&... args) {
  CString s;
  if (pszFormat && *pszFormat) {
    const CFormatArg a[] = {CFormatArg(args)..., CFormatArg(0)};
    s.AppendFormatV(pszFormat, a, sizeof...(Args), 0);
  }
  arrLines.push_back(std::move(s));
}

// A zero-terminated ANSI byte text owned by its holder; the bytes are wiped
// when it is released, since it may hold a password.
class CNarrowText {
 public:
  CNarrowText(std::unique_ptr<char[]> p, size_t nSize) : m_p(std::move(p)), m_nSize(nSize) {}
  ~CNarrowText() { SecureZero(m_p.get(), m_nSize); }
  CNarrowText(CNarrowText&&) noexcept = default;
  CNarrowText& operator=(CNarrowText&&) = delete;
  CNarrowText(const CNarrowText&) = delete;
  CNarrowText& operator=(const CNarrowText&) = delete;

  const char* Get() const { return m_p.get(); }
  operator const char*() const { return m_p.get(); }
  // The size of the buffer, terminating zero included.
  size_t GetBufferSize() const { return m_nSize; }

 private:
  std::unique_ptr<char[]> m_p;
  size_t m_nSize;
};

// The text in the ANSI code page, in a buffer of 2 x length + 1 bytes
// (ToNarrow) or length + 1 bytes (ToNarrowShort). An empty text, or one whose
// ANSI form does not fit, gives a buffer holding only the terminating zero.
CNarrowText ToNarrow(const CString& strText);
CNarrowText ToNarrowShort(const CString& strText);

// The run-time library's decimal conversion (_wtoi): leading blanks and one
// sign accepted, digits up to the first other character, 0 when there is no
// number. A value beyond the 32-bit range saturates instead of overflowing.
int TextToInt(const CString& strText);
