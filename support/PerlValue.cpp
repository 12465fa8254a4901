/*
 * Escapes a text by looking up each UTF-16 code unit in a table that is built on first use and
 * shared from then on. CPerlValue keeps the escaped copy beside the raw value.
 */
#include "support/PerlValue.h"

#include <array>
#include <memory>

namespace {

// One flag per UTF-16 code unit: true for the characters left alone.
const std::array<bool, 65536>& SafeCharacters() {
  static const std::unique_ptr<std::array<bool, 65536>> table = [] {
    auto t = std::make_unique<std::array<bool, 65536>>();
    t->fill(false);
    for (char16_t c = u'A'; c <= u'Z'; ++c) (*t)[c] = true;
    for (char16_t c = u'a'; c <= u'z'; ++c) (*t)[c] = true;
    for (char16_t c = u'0'; c <= u'9'; ++c) (*t)[c] = true;
    for (char16_t c : std::u16string_view(u" ._,-:{}[]+#")) (*t)[c] = true;
    return t;
  }();
  return *table;
}

}  // namespace

void EscapeForPerl(CString& strText) {
  const auto& safe = SafeCharacters();
  const std::u16string& s = strText.Str();
  size_t first = 0;
  while (first < s.size() && safe[s[first]]) ++first;
  if (first == s.size()) return;
  std::u16string out(s, 0, first);
  out.reserve(s.size() * 2);
  for (size_t i = first; i < s.size(); ++i) {
    if (!safe[s[i]]) out.push_back(u'\\');
    out.push_back(s[i]);
  }
  // s refers into strText, so the text is replaced only after the last read.
  strText = CString(std::move(out));
}

const CString& CPerlValue::GetEscaped() {
  // An empty copy counts as not yet computed; once it holds text, a later change of m_strValue has
  // no effect on it.
  if (m_strEscaped.IsEmpty()) {
    m_strEscaped = m_strValue;
    EscapeForPerl(m_strEscaped);
  }
  return m_strEscaped;
}
