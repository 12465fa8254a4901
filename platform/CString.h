// CString: a UTF-16 text with the operations of the class library the
// controller was designed against, and type-checked printf-style formatting.
//
// Every text in memory is a CString. Conversion to bytes happens at the edges
// through platform/Text.h (ANSI code page, UTF-8).
//
// Thread safety: a CString is a value; distinct objects may be used from
// distinct threads, one object only from one thread at a time.
#pragma once

#include <compare>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Types.h"

class CString;

// One argument of Format/AppendFormat. Constructed implicitly from the
// argument types the formatter understands; anything else does not compile.
// The formatter checks each conversion against the kind of its argument, so a
// mismatch yields a marked error text instead of reading wild memory.
class CFormatArg {
 public:
  enum class Kind { kSigned, kUnsigned, kDouble, kWide, kNarrow, kPointer };

  CFormatArg(int v) : m_kind(Kind::kSigned), m_i(v) {}
  CFormatArg(long v) : m_kind(Kind::kSigned), m_i(v) {}
  CFormatArg(long long v) : m_kind(Kind::kSigned), m_i(v) {}
  CFormatArg(short v) : m_kind(Kind::kSigned), m_i(v) {}
  CFormatArg(signed char v) : m_kind(Kind::kSigned), m_i(v) {}
  CFormatArg(char v) : m_kind(Kind::kSigned), m_i(static_cast<unsigned char>(v)) {}
  CFormatArg(char16_t v) : m_kind(Kind::kUnsigned), m_u(v) {}
  CFormatArg(unsigned v) : m_kind(Kind::kUnsigned), m_u(v) {}
  CFormatArg(unsigned long v) : m_kind(Kind::kUnsigned), m_u(v) {}
  CFormatArg(unsigned long long v) : m_kind(Kind::kUnsigned), m_u(v) {}
  CFormatArg(unsigned short v) : m_kind(Kind::kUnsigned), m_u(v) {}
  CFormatArg(unsigned char v) : m_kind(Kind::kUnsigned), m_u(v) {}
  CFormatArg(bool v) : m_kind(Kind::kSigned), m_i(v ? 1 : 0) {}
  CFormatArg(double v) : m_kind(Kind::kDouble), m_d(v) {}
  CFormatArg(float v) : m_kind(Kind::kDouble), m_d(v) {}
  CFormatArg(const char16_t* v) : m_kind(Kind::kWide), m_w(v ? v : u"(null)"), m_wlen(std::u16string_view(m_w).size()) {}
  CFormatArg(std::u16string_view v) : m_kind(Kind::kWide), m_w(v.data()), m_wlen(v.size()) {}
  CFormatArg(const CString& v);
  // 8-bit text is taken as ANSI (Windows-1252) text.
  CFormatArg(const char* v) : m_kind(Kind::kNarrow), m_n(v ? v : "(null)"), m_nlen(std::string_view(m_n).size()) {}
  CFormatArg(const std::string& v) : m_kind(Kind::kNarrow), m_n(v.data()), m_nlen(v.size()) {}
  CFormatArg(const void* v) : m_kind(Kind::kPointer), m_p(v) {}

  Kind m_kind;
  union {
    long long m_i;
    unsigned long long m_u;
    double m_d;
    const char16_t* m_w;
    const char* m_n;
    const void* m_p;
  };
  size_t m_wlen = 0;
  size_t m_nlen = 0;
};

class CString {
 public:
  CString() = default;
  CString(const char16_t* psz) : m_str(psz ? psz : u"") {}
  CString(const char16_t* p, int nLength) : m_str(p ? p : u"", p && nLength > 0 ? static_cast<size_t>(nLength) : 0) {}
  CString(std::u16string_view sv) : m_str(sv) {}
  CString(std::u16string s) : m_str(std::move(s)) {}
  CString(char16_t ch, int nRepeat = 1) : m_str(nRepeat > 0 ? static_cast<size_t>(nRepeat) : 0, ch) {}
  // 8-bit text is converted from the ANSI code page (Windows-1252).
  CString(const char* psz);

  CString(const CString&) = default;
  CString(CString&&) noexcept = default;
  CString& operator=(const CString&) = default;
  CString& operator=(CString&&) noexcept = default;
  CString& operator=(const char16_t* psz) { m_str = psz ? psz : u""; return *this; }
  CString& operator=(char16_t ch) { m_str.assign(1, ch); return *this; }

  int GetLength() const { return static_cast<int>(m_str.size()); }
  bool IsEmpty() const { return m_str.empty(); }
  void Empty() { m_str.clear(); }
  // Overwrites the characters with zeros before emptying (texts that held a secret).
  void Wipe();

  char16_t GetAt(int i) const { return m_str.at(static_cast<size_t>(i)); }
  void SetAt(int i, char16_t ch) { m_str.at(static_cast<size_t>(i)) = ch; }
  char16_t operator[](int i) const { return GetAt(i); }

  const char16_t* GetString() const { return m_str.c_str(); }
  operator const char16_t*() const { return m_str.c_str(); }
  const std::u16string& Str() const { return m_str; }
  std::u16string& Str() { return m_str; }
  operator std::u16string_view() const { return m_str; }

  CString& operator+=(const CString& s) { m_str += s.m_str; return *this; }
  CString& operator+=(const char16_t* s) { if (s) m_str += s; return *this; }
  CString& operator+=(char16_t ch) { m_str += ch; return *this; }
  friend CString operator+(const CString& a, const CString& b) { CString r(a); r += b; return r; }
  friend CString operator+(const CString& a, const char16_t* b) { CString r(a); r += b; return r; }
  friend CString operator+(const char16_t* a, const CString& b) { CString r(a); r += b; return r; }
  friend CString operator+(const CString& a, char16_t b) { CString r(a); r += b; return r; }
  friend bool operator==(const CString& a, const CString& b) { return a.m_str == b.m_str; }
  friend bool operator==(const CString& a, const char16_t* b) { return a.m_str == (b ? b : u""); }
  friend bool operator<(const CString& a, const CString& b) { return a.m_str < b.m_str; }
  // By the characters: without it, a std::pair or std::tuple of texts would
  // order through the pointer conversion.
  friend std::strong_ordering operator<=>(const CString& a, const CString& b) { return a.m_str <=> b.m_str; }

  int Compare(const char16_t* psz) const;
  // Case-insensitive comparison (simple case folding of the Basic Latin and
  // Latin-1 ranges, as the Windows registry and file system compare names).
  int CompareNoCase(const char16_t* psz) const;

  CString Mid(int nFirst) const;
  CString Mid(int nFirst, int nCount) const;
  CString Left(int nCount) const;
  CString Right(int nCount) const;

  int Find(char16_t ch, int nStart = 0) const;
  int Find(const char16_t* psz, int nStart = 0) const;
  int ReverseFind(char16_t ch) const;
  int FindOneOf(const char16_t* pszSet) const;

  CString& MakeUpper();
  CString& MakeLower();
  CString& MakeReverse();
  CString& Trim();
  CString& Trim(char16_t ch);
  CString& Trim(const char16_t* pszSet);
  CString& TrimLeft();
  CString& TrimLeft(char16_t ch);
  CString& TrimLeft(const char16_t* pszSet);
  CString& TrimRight();
  CString& TrimRight(char16_t ch);
  CString& TrimRight(const char16_t* pszSet);

  int Replace(char16_t chOld, char16_t chNew);
  int Replace(const char16_t* pszOld, const char16_t* pszNew);
  int Remove(char16_t ch);
  int Insert(int nIndex, char16_t ch);
  int Insert(int nIndex, const char16_t* psz);
  int Delete(int nIndex, int nCount = 1);
  CString SpanIncluding(const char16_t* pszSet) const;
  CString SpanExcluding(const char16_t* pszSet) const;
  // Next token after iStart, skipping delimiters; iStart becomes -1 at the end.
  CString Tokenize(const char16_t* pszTokens, int& iStart) const;

  // printf-style formatting: %s %S %d %i %u %x %X %o %c %C %p %f %e %g %%,
  // flags "-+ #0", width and precision (also "*"), size prefixes h l ll I64 I32.
  // %s and %S take any text argument. A conversion whose argument is missing
  // or of the wrong kind produces "<bad %x>" in place of the conversion. The
  // result is cut at nMaxChars characters when that is given.
  template <typename... Args>
  void Format(const CString& fmt, const Args&... args) {
    const CFormatArg a[] = {CFormatArg(args)..., CFormatArg(0)};
    m_str.clear();
    FormatV(fmt.GetString(), a, sizeof...(Args), 0);
  }
  template <typename... Args>
  void AppendFormat(const CString& fmt, const Args&... args) {
    const CFormatArg a[] = {CFormatArg(args)..., CFormatArg(0)};
    FormatV(fmt.GetString(), a, sizeof...(Args), 0);
  }
  // Appends the formatted text, stopping once the whole text reaches nMaxChars.
  void AppendFormatV(const char16_t* fmt, const CFormatArg* args, size_t nArgs, size_t nMaxChars) {
    FormatV(fmt, args, nArgs, nMaxChars);
  }

 private:
  void FormatV(const char16_t* fmt, const CFormatArg* args, size_t nArgs, size_t nMaxChars);

  std::u16string m_str;
};

inline CFormatArg::CFormatArg(const CString& v)
    : m_kind(Kind::kWide), m_w(v.GetString()), m_wlen(static_cast<size_t>(v.GetLength())) {}

// Builds a formatted text in one expression.
template <typename... Args>
CString FormatText(const CString& fmt, const Args&... args) {
  CString s;
  s.Format(fmt, args...);
  return s;
}

using CStringArray = std::vector<CString>;

// Case folding used by CompareNoCase and the registry: Basic Latin, Latin-1
// Supplement and the Latin Extended-A pairs.
char16_t FoldCase(char16_t ch);
char16_t ToUpperChar(char16_t ch);
char16_t ToLowerChar(char16_t ch);

// Overwrites a byte buffer with zeros in a way the compiler cannot elide.
void SecureZero(void* p, size_t n);
