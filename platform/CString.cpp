#include "platform/CString.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/Text.h"

CString::CString(const char* psz) {
  if (psz) m_str = AnsiToWide(std::string_view(psz));
}

void SecureZero(void* p, size_t n) {
  if (!p || n == 0) return;
  std::memset(p, 0, n);
  // The compiler must assume the zeros are read, so it keeps the memset.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

void CString::Wipe() {
  if (!m_str.empty()) SecureZero(m_str.data(), m_str.size() * sizeof(char16_t));
  m_str.clear();
  // Release the buffer too, so no copy of the secret stays in a reserve.
  std::u16string().swap(m_str);
}

char16_t ToUpperChar(char16_t ch) {
  if (ch >= u'a' && ch <= u'z') return static_cast<char16_t>(ch - 32);
  if (ch >= 0xE0 && ch <= 0xFE && ch != 0xF7) return static_cast<char16_t>(ch - 32);
  if (ch == 0xFF) return 0x178;
  if (ch >= 0x100 && ch <= 0x17F && ch != 0x130 && ch != 0x131 && ch != 0x138 && ch != 0x149 && ch != 0x17F) {
    // Latin Extended-A: pairs, upper case on the even code (odd from 0x139 to 0x148 and 0x179 on).
    bool oddUpper = (ch >= 0x139 && ch <= 0x148) || ch >= 0x179;
    bool isLower = oddUpper ? (ch % 2 == 0) : (ch % 2 == 1);
    if (isLower) return static_cast<char16_t>(ch - 1);
  }
  return ch;
}

char16_t ToLowerChar(char16_t ch) {
  if (ch >= u'A' && ch <= u'Z') return static_cast<char16_t>(ch + 32);
  if (ch >= 0xC0 && ch <= 0xDE && ch != 0xD7) return static_cast<char16_t>(ch + 32);
  if (ch == 0x178) return 0xFF;
  if (ch >= 0x100 && ch <= 0x17F && ch != 0x130 && ch != 0x131 && ch != 0x138 && ch != 0x149 && ch != 0x17F) {
    bool oddUpper = (ch >= 0x139 && ch <= 0x148) || ch >= 0x179;
    bool isUpper = oddUpper ? (ch % 2 == 1) : (ch % 2 == 0);
    if (isUpper) return static_cast<char16_t>(ch + 1);
  }
  return ch;
}

char16_t FoldCase(char16_t ch) { return ToUpperChar(ch); }

int CString::Compare(const char16_t* psz) const {
  int r = m_str.compare(psz ? psz : u"");
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int CString::CompareNoCase(const char16_t* psz) const {
  std::u16string_view b(psz ? psz : u"");
  size_t n = std::min(m_str.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = FoldCase(m_str[i]), y = FoldCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (m_str.size() == b.size()) return 0;
  return m_str.size() < b.size() ? -1 : 1;
}

CString CString::Mid(int nFirst) const { return Mid(nFirst, GetLength()); }

CString CString::Mid(int nFirst, int nCount) const {
  if (nFirst < 0) nFirst = 0;
  if (nCount < 0) nCount = 0;
  if (nFirst >= GetLength()) return CString();
  size_t first = static_cast<size_t>(nFirst);
  return CString(m_str.substr(first, std::min(static_cast<size_t>(nCount), m_str.size() - first)));
}

CString CString::Left(int nCount) const { return Mid(0, nCount); }

CString CString::Right(int nCount) const {
  if (nCount <= 0) return CString();
  if (nCount >= GetLength()) return *this;
  return Mid(GetLength() - nCount, nCount);
}

int CString::Find(char16_t ch, int nStart) const {
  if (nStart < 0) nStart = 0;
  if (nStart > GetLength()) return -1;
  size_t p = m_str.find(ch, static_cast<size_t>(nStart));
  return p == std::u16string::npos ? -1 : static_cast<int>(p);
}

int CString::Find(const char16_t* psz, int nStart) const {
  if (nStart < 0) nStart = 0;
  if (nStart > GetLength() || !psz) return -1;
  size_t p = m_str.find(psz, static_cast<size_t>(nStart));
  return p == std::u16string::npos ? -1 : static_cast<int>(p);
}

int CString::ReverseFind(char16_t ch) const {
  size_t p = m_str.rfind(ch);
  return p == std::u16string::npos ? -1 : static_cast<int>(p);
}

int CString::FindOneOf(const char16_t* pszSet) const {
  size_t p = m_str.find_first_of(pszSet ? pszSet : u"");
  return p == std::u16string::npos ? -1 : static_cast<int>(p);
}

CString& CString::MakeUpper() {
  for (auto& c : m_str) c = ToUpperChar(c);
  return *this;
}

CString& CString::MakeLower() {
  for (auto& c : m_str) c = ToLowerChar(c);
  return *this;
}

CString& CString::MakeReverse() {
  std::reverse(m_str.begin(), m_str.end());
  return *this;
}

static bool IsBlankChar(char16_t c) { return c == u' ' || (c >= 9 && c <= 13); }

CString& CString::TrimLeft() {
  size_t i = 0;
  while (i < m_str.size() && IsBlankChar(m_str[i])) ++i;
  m_str.erase(0, i);
  return *this;
}

CString& CString::TrimRight() {
  size_t n = m_str.size();
  while (n > 0 && IsBlankChar(m_str[n - 1])) --n;
  m_str.resize(n);
  return *this;
}

CString& CString::Trim() { return TrimRight().TrimLeft(); }

CString& CString::TrimLeft(const char16_t* pszSet) {
  size_t p = m_str.find_first_not_of(pszSet ? pszSet : u"");
  m_str.erase(0, p == std::u16string::npos ? m_str.size() : p);
  return *this;
}

CString& CString::TrimRight(const char16_t* pszSet) {
  size_t p = m_str.find_last_not_of(pszSet ? pszSet : u"");
  m_str.resize(p == std::u16string::npos ? 0 : p + 1);
  return *this;
}

CString& CString::Trim(const char16_t* pszSet) { return TrimRight(pszSet).TrimLeft(pszSet); }

CString& CString::TrimLeft(char16_t ch) {
  const char16_t set[2] = {ch, 0};
  return TrimLeft(set);
}

CString& CString::TrimRight(char16_t ch) {
  const char16_t set[2] = {ch, 0};
  return TrimRight(set);
}

CString& CString::Trim(char16_t ch) { return TrimRight(ch).TrimLeft(ch); }

int CString::Replace(char16_t chOld, char16_t chNew) {
  int n = 0;
  for (auto& c : m_str) {
    if (c == chOld) {
      c = chNew;
      ++n;
    }
  }
  return n;
}

int CString::Replace(const char16_t* pszOld, const char16_t* pszNew) {
  std::u16string_view from(pszOld ? pszOld : u"");
  std::u16string_view to(pszNew ? pszNew : u"");
  if (from.empty()) return 0;
  int n = 0;
  std::u16string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = m_str.find(from, pos);
    if (hit == std::u16string::npos) break;
    out.append(m_str, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
    ++n;
  }
  if (n == 0) return 0;
  out.append(m_str, pos, std::u16string::npos);
  m_str.swap(out);
  // The text replaced may be a password being masked: the old buffer is
  // wiped before it is released.
  SecureZero(out.data(), out.size() * sizeof(char16_t));
  return n;
}

int CString::Remove(char16_t ch) {
  size_t before = m_str.size();
  m_str.erase(std::remove(m_str.begin(), m_str.end(), ch), m_str.end());
  return static_cast<int>(before - m_str.size());
}

int CString::Insert(int nIndex, char16_t ch) {
  nIndex = std::clamp(nIndex, 0, GetLength());
  m_str.insert(m_str.begin() + nIndex, ch);
  return GetLength();
}

int CString::Insert(int nIndex, const char16_t* psz) {
  nIndex = std::clamp(nIndex, 0, GetLength());
  if (psz) m_str.insert(static_cast<size_t>(nIndex), psz);
  return GetLength();
}

int CString::Delete(int nIndex, int nCount) {
  if (nIndex < 0) nIndex = 0;
  if (nCount > 0 && nIndex < GetLength()) m_str.erase(static_cast<size_t>(nIndex), static_cast<size_t>(nCount));
  return GetLength();
}

CString CString::SpanIncluding(const char16_t* pszSet) const {
  size_t p = m_str.find_first_not_of(pszSet ? pszSet : u"");
  return CString(m_str.substr(0, p));
}

CString CString::SpanExcluding(const char16_t* pszSet) const {
  size_t p = m_str.find_first_of(pszSet ? pszSet : u"");
  return CString(m_str.substr(0, p));
}

CString CString::Tokenize(const char16_t* pszTokens, int& iStart) const {
  std::u16string_view set(pszTokens ? pszTokens : u"");
  if (iStart < 0 || iStart >= GetLength()) {
    iStart = -1;
    return CString();
  }
  size_t b = m_str.find_first_not_of(set, static_cast<size_t>(iStart));
  if (b == std::u16string::npos) {
    iStart = -1;
    return CString();
  }
  size_t e = m_str.find_first_of(set, b);
  if (e == std::u16string::npos) e = m_str.size();
  iStart = static_cast<int>(e + 1);
  return CString(m_str.substr(b, e - b));
}

// ---------------------------------------------------------------------------
// Formatting

namespace {

struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = -1;
  int precision = -1;
};

class Sink {
 public:
  Sink(std::u16string& out, size_t nMax) : m_out(out), m_max(nMax) {}
  bool Full() const { return m_max && m_out.size() >= m_max; }
  void Put(char16_t c) {
    if (!Full()) m_out.push_back(c);
  }
  void Put(std::u16string_view s) {
    if (m_max) {
      if (Full()) return;
      s = s.substr(0, m_max - m_out.size());
    }
    m_out.append(s);
  }
  void PutAscii(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(static_cast<char16_t>(static_cast<unsigned char>(s[i])));
  }
  void Pad(int n, char16_t c) {
    for (int i = 0; i < n && !Full(); ++i) Put(c);
  }

 private:
  std::u16string& m_out;
  size_t m_max;
};

void PutPadded(Sink& sink, const Spec& sp, std::u16string_view body) {
  int pad = sp.width > static_cast<int>(body.size()) ? sp.width - static_cast<int>(body.size()) : 0;
  if (!sp.left) sink.Pad(pad, u' ');
  sink.Put(body);
  if (sp.left) sink.Pad(pad, u' ');
}

void PutBad(Sink& sink, char16_t conv) {
  sink.Put(u"<bad %");
  sink.Put(conv);
  sink.Put(u'>');
}

// Builds a C format for one numeric conversion and lets snprintf do the digits.
void PutNumber(Sink& sink, const Spec& sp, char conv, const CFormatArg& a) {
  char fmt[32];
  size_t k = 0;
  fmt[k++] = '%';
  if (sp.left) fmt[k++] = '-';
  if (sp.plus) fmt[k++] = '+';
  if (sp.space) fmt[k++] = ' ';
  if (sp.alt) fmt[k++] = '#';
  if (sp.zero) fmt[k++] = '0';
  fmt[k++] = '*';
  fmt[k++] = '.';
  fmt[k++] = '*';
  bool isFloat = conv == 'f' || conv == 'e' || conv == 'g' || conv == 'E' || conv == 'G';
  if (!isFloat) {
    fmt[k++] = 'l';
    fmt[k++] = 'l';
  }
  fmt[k++] = conv;
  fmt[k] = 0;
  int width = sp.width < 0 ? 0 : std::min(sp.width, 4096);
  int prec = sp.precision < 0 ? (isFloat ? 6 : -1) : std::min(sp.precision, 4096);
  char buf[8300];
  int n;
  if (isFloat) {
    n = std::snprintf(buf, sizeof buf, fmt, width, prec, a.m_d);
  } else if (conv == 'd' || conv == 'i') {
    n = std::snprintf(buf, sizeof buf, fmt, width, prec, a.m_i);
  } else {
    n = std::snprintf(buf, sizeof buf, fmt, width, prec, a.m_u);
  }
  if (n < 0) return;
  sink.PutAscii(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

}  // namespace

void CString::FormatV(const char16_t* fmt, const CFormatArg* args, size_t nArgs, size_t nMaxChars) {
  Sink sink(m_str, nMaxChars);
  if (!fmt) return;
  size_t next = 0;
  auto take = [&]() -> const CFormatArg* { return next < nArgs ? &args[next++] : nullptr; };

  for (const char16_t* p = fmt; *p && !sink.Full(); ++p) {
    if (*p != u'%') {
      sink.Put(*p);
      continue;
    }
    ++p;
    if (*p == u'%') {
      sink.Put(u'%');
      continue;
    }
    Spec sp;
    for (;; ++p) {
      if (*p == u'-') sp.left = true;
      else if (*p == u'+') sp.plus = true;
      else if (*p == u' ') sp.space = true;
      else if (*p == u'#') sp.alt = true;
      else if (*p == u'0') sp.zero = true;
      else break;
    }
    if (*p == u'*') {
      const CFormatArg* w = take();
      if (w && w->m_kind == CFormatArg::Kind::kSigned) sp.width = static_cast<int>(std::clamp<long long>(w->m_i, -4096, 4096));
      else if (w && w->m_kind == CFormatArg::Kind::kUnsigned) sp.width = static_cast<int>(std::min<unsigned long long>(w->m_u, 4096));
      if (sp.width < 0 && w && w->m_kind == CFormatArg::Kind::kSigned) {
        sp.left = true;
        sp.width = -sp.width;
      }
      ++p;
    } else {
      while (*p >= u'0' && *p <= u'9') {
        sp.width = std::min((sp.width < 0 ? 0 : sp.width) * 10 + (*p - u'0'), 4096);
        ++p;
      }
    }
    if (*p == u'.') {
      ++p;
      sp.precision = 0;
      if (*p == u'*') {
        const CFormatArg* pr = take();
        if (pr && pr->m_kind == CFormatArg::Kind::kSigned) sp.precision = static_cast<int>(std::clamp<long long>(pr->m_i, -1, 4096));
        else if (pr && pr->m_kind == CFormatArg::Kind::kUnsigned) sp.precision = static_cast<int>(std::min<unsigned long long>(pr->m_u, 4096));
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') {
          sp.precision = std::min(sp.precision * 10 + (*p - u'0'), 4096);
          ++p;
        }
      }
    }
    // Size prefixes carry no information here: every argument knows its type.
    for (;;) {
      if (*p == u'h' || *p == u'l' || *p == u'L' || *p == u'z' || *p == u'j' || *p == u't' || *p == u'w') {
        ++p;
      } else if (*p == u'I' && ((p[1] == u'6' && p[2] == u'4') || (p[1] == u'3' && p[2] == u'2'))) {
        p += 3;
      } else {
        break;
      }
    }
    char16_t conv = *p;
    if (conv == 0) {
      sink.Put(u"<bad %>");
      break;
    }
    const CFormatArg* a = take();
    if (!a) {
      PutBad(sink, conv);
      continue;
    }
    using K = CFormatArg::Kind;
    switch (conv) {
      case u's':
      case u'S': {
        std::u16string body;
        if (a->m_kind == K::kWide) {
          body.assign(a->m_w, a->m_wlen);
        } else if (a->m_kind == K::kNarrow) {
          body = AnsiToWide(std::string_view(a->m_n, a->m_nlen));
        } else {
          PutBad(sink, conv);
          break;
        }
        if (sp.precision >= 0 && body.size() > static_cast<size_t>(sp.precision)) body.resize(static_cast<size_t>(sp.precision));
        PutPadded(sink, sp, body);
        break;
      }
      case u'c':
      case u'C': {
        if (a->m_kind != K::kSigned && a->m_kind != K::kUnsigned) {
          PutBad(sink, conv);
          break;
        }
        char16_t ch = static_cast<char16_t>(a->m_kind == K::kSigned ? a->m_i : static_cast<long long>(a->m_u));
        PutPadded(sink, sp, std::u16string_view(&ch, 1));
        break;
      }
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        if (a->m_kind != K::kSigned && a->m_kind != K::kUnsigned) {
          PutBad(sink, conv);
          break;
        }
        CFormatArg v = *a;
        if (conv == u'd' || conv == u'i') {
          if (v.m_kind == K::kUnsigned) v.m_i = static_cast<long long>(v.m_u);
        } else if (v.m_kind == K::kSigned) {
          // A negative int printed unsigned shows as the 32-bit value, as on Windows.
          long long i = v.m_i;
          v.m_u = (i < 0 && i >= INT32_MIN) ? static_cast<unsigned long long>(static_cast<uint32_t>(i)) : static_cast<unsigned long long>(i);
        }
        PutNumber(sink, sp, static_cast<char>(conv), v);
        break;
      }
      case u'f':
      case u'e':
      case u'E':
      case u'g':
      case u'G': {
        CFormatArg v = *a;
        if (v.m_kind == K::kSigned) v.m_d = static_cast<double>(a->m_i);
        else if (v.m_kind == K::kUnsigned) v.m_d = static_cast<double>(a->m_u);
        else if (v.m_kind != K::kDouble) {
          PutBad(sink, conv);
          break;
        }
        PutNumber(sink, sp, static_cast<char>(conv), v);
        break;
      }
      case u'p': {
        if (a->m_kind != K::kPointer) {
          PutBad(sink, conv);
          break;
        }
        char buf[32];
        int n = std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a->m_p)));
        std::u16string body;
        for (int i = 0; i < n; ++i) body.push_back(static_cast<char16_t>(buf[i]));
        PutPadded(sink, sp, body);
        break;
      }
      default:
        PutBad(sink, conv);
        break;
    }
  }
}
