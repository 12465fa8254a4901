/*
 * Splits, joins and searches texts, reads decimal numbers and makes wiped ANSI copies. The
 * functions share no state; both splitters empty the caller's list before they fill it, and the
 * two narrowing functions differ only in the buffer size they hand to MakeNarrow.
 */
#include "support/TextHelpers.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/Text.h"

void SplitAtChar(const CString& strText, char16_t ch, CStringArray& arrOut) {
  arrOut.clear();
  if (strText.IsEmpty()) return;
  const std::u16string& s = strText.Str();
  size_t start = 0;
  for (;;) {
    size_t hit = s.find(ch, start);
    if (hit == std::u16string::npos) break;
    arrOut.push_back(strText.Mid(static_cast<int>(start), static_cast<int>(hit - start)));
    start = hit + 1;
  }
  // The rest after the last hit is a piece too, even when empty: "a;b;" split at ";" gives "a",
  // "b" and "".
  arrOut.push_back(strText.Mid(static_cast<int>(start)));
}

void SplitAtText(const CString& strText, const CString& strSeparator, CStringArray& arrOut) {
  arrOut.clear();
  if (strText.IsEmpty()) return;
  const std::u16string& s = strText.Str();
  const std::u16string& sep = strSeparator.Str();
  size_t cut = 0;
  if (!sep.empty()) {
    // Every position is examined, also those inside a separator just cut; a
    // match there starts before the last cut and yields an empty piece.
    for (size_t i = 0; i + sep.size() <= s.size(); ++i) {
      if (s.compare(i, sep.size(), sep) != 0) continue;
      // With the text "aaa" and the separator "aa" the match at 0 moves the cut to 2 and the match
      // at 1 asks for a length of -1, so the list ends as three empty pieces.
      arrOut.push_back(strText.Mid(static_cast<int>(cut), static_cast<int>(i) - static_cast<int>(cut)));
      cut = i + sep.size();
    }
  }
  arrOut.push_back(strText.Mid(static_cast<int>(cut)));
}

void ReplaceChar(CString& strText, char16_t chFind, char16_t chReplace) { strText.Replace(chFind, chReplace); }

BOOL ReplaceFirstNoCase(CString& strText, const CString& strPattern, const CString& strReplacement) {
  if (strPattern.IsEmpty()) return FALSE;
  CString strLower = strText;
  strLower.MakeLower();
  int at = strLower.Find(strPattern.GetString());
  if (at < 0) return FALSE;
  // The characters are taken as the text spells them, so other spellings stay: for "foo" in "Foo
  // foo Foo" both "Foo" are replaced and "foo" is left.
  CString strFound = strText.Mid(at, strPattern.GetLength());
  strText.Replace(strFound.GetString(), strReplacement.GetString());
  return TRUE;
}

CString JoinLines(const CStringArray& arrLines, const CString& strSeparator) {
  CString out;
  for (size_t i = 0; i < arrLines.size(); ++i) {
    if (i) out += strSeparator;
    out += arrLines[i];
  }
  return out;
}

namespace {

// nBufferSize must be at least 1 for the terminating zero. The bytes are copied whole or not at
// all, so a text is not cut short.
CNarrowText MakeNarrow(const CString& strText, size_t nBufferSize) {
  auto p = std::make_unique<char[]>(nBufferSize);
  p[0] = 0;
  if (!strText.IsEmpty()) {
    std::string bytes = WideToAnsi(strText.Str());
    if (bytes.size() < nBufferSize) {
      std::memcpy(p.get(), bytes.data(), bytes.size());
      p[bytes.size()] = 0;
    }
    SecureZero(bytes.data(), bytes.size());
  }
  return CNarrowText(std::move(p), nBufferSize);
}

}  // namespace

CNarrowText ToNarrow(const CString& strText) {
  return MakeNarrow(strText, 2 * static_cast<size_t>(strText.GetLength()) + 1);
}

CNarrowText ToNarrowShort(const CString& strText) {
  return MakeNarrow(strText, static_cast<size_t>(strText.GetLength()) + 1);
}

int TextToInt(const CString& strText) {
  const std::u16string& s = strText.Str();
  size_t i = 0;
  while (i < s.size() && (s[i] == u' ' || s[i] == u'\t' || s[i] == u'\n' || s[i] == u'\r' || s[i] == u'\v' ||
                          s[i] == u'\f')) {
    ++i;
  }
  bool bNegative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) bNegative = s[i++] == u'-';
  std::int64_t v = 0;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
    v = v * 10 + (s[i] - u'0');
    // The cap lies beyond both 32-bit limits, so the clamp below still sees the overflow, and v *
    // 10 + 9 stays within 64 bits however many digits follow.
    if (v > std::int64_t{1} << 32) v = std::int64_t{1} << 32;  // saturated; stays in range below
  }
  if (bNegative) v = -v;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}
