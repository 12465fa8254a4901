#include "support/Masking.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "support/PerlValue.h"

const char16_t kMaskText[] = u"########";

namespace {

constexpr std::u16string_view kMask = u"########";

bool IsWordCharacter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c >= 0xC0;
}

// A secret of one character is hidden where it stands alone, not beside a
// letter or a digit: hidden inside every word it would leave no block
// readable, and would show itself all the same where the words are known.
bool StandsAlone(const std::u16string& s, size_t pos) {
  return (pos == 0 || !IsWordCharacter(s[pos - 1])) && (pos + 1 >= s.size() || !IsWordCharacter(s[pos + 1]));
}

bool Occurs(const std::u16string& s, const std::u16string& t) {
  for (size_t pos = s.find(t); pos != std::u16string::npos; pos = s.find(t, pos + 1)) {
    if (t.size() != 1 || StandsAlone(s, pos)) return true;
  }
  return false;
}

// A pass over the text: marks every character covered by an occurrence of a
// non-empty mask, and every place between two quotes of the same kind when
// the list holds an empty text; each run of marked characters becomes one
// mask, each marked place gets one. Returns TRUE when the text changed.
BOOL MaskPass(std::u16string& s, const CStringArray& astrMasks, bool bEmptyMask) {
  std::vector<char> covered;
  std::vector<char> insert;
  for (const CString& m : astrMasks) {
    const std::u16string& t = m.Str();
    if (t.empty()) continue;
    for (size_t pos = s.find(t); pos != std::u16string::npos; pos = s.find(t, pos + 1)) {
      if (t.size() == 1 && !StandsAlone(s, pos)) continue;
      if (covered.empty()) covered.assign(s.size(), 0);
      for (size_t i = pos; i < pos + t.size(); ++i) covered[i] = 1;
    }
  }
  if (bEmptyMask) {
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      if ((s[i] == u'"' || s[i] == u'\'') && s[i + 1] == s[i]) {
        if (insert.empty()) insert.assign(s.size() + 1, 0);
        insert[i + 1] = 1;
      }
    }
  }
  if (covered.empty() && insert.empty()) return FALSE;

  std::u16string out;
  out.reserve(s.size() + kMask.size());
  for (size_t i = 0; i <= s.size(); ++i) {
    if (!insert.empty() && insert[i] && (covered.empty() || i == 0 || i == s.size() || !covered[i - 1])) {
      out += kMask;
    }
    if (i == s.size()) break;
    if (!covered.empty() && covered[i]) {
      if (i == 0 || !covered[i - 1]) out += kMask;
      continue;
    }
    out.push_back(s[i]);
  }
  // A text of "#" only may already stand as masked as it can.
  if (out == s) return FALSE;
  // The replaced text holds the secret: wipe it before release.
  SecureZero(s.data(), s.size() * sizeof(char16_t));
  s.swap(out);
  return TRUE;
}

bool HoldsOnlyHashes(const CString& s) { return s.Str().find_first_not_of(u'#') == std::u16string::npos; }

}  // namespace

BOOL MaskText(CString& strText, const CStringArray& astrMasks) {
  if (astrMasks.empty()) return FALSE;
  bool bEmptyMask = false;
  for (const CString& m : astrMasks) bEmptyMask = bEmptyMask || m.IsEmpty();
  // A mask that holds "#" can be formed again across the edge of a
  // "########" and the text beside it ("#x" in "#xx"), a few times over in
  // texts made for it: the passes are repeated a few times, and a text that
  // still holds a mask then is hidden whole.
  BOOL bChanged = FALSE;
  for (int nPass = 0; nPass < 4; ++nPass) {
    if (!MaskPass(strText.Str(), astrMasks, bEmptyMask)) return bChanged;
    bChanged = TRUE;
    bool bAgain = false;
    for (const CString& m : astrMasks) {
      if (!m.IsEmpty() && !HoldsOnlyHashes(m) && Occurs(strText.Str(), m.Str())) bAgain = true;
    }
    if (!bAgain) return TRUE;
  }
  strText.Wipe();
  strText = kMaskText;
  return TRUE;
}

CStringArray MakePasswordMasks(const CString& strPassword) {
  CStringArray astrMasks;
  CPerlValue value(strPassword);
  const CString strEscaped = value.GetEscaped();
  AddMasks(astrMasks, {strPassword, strEscaped});
  // The scripts read their files in the ANSI code page: a character it cannot
  // hold reaches them, and comes back in their output, as "?".
  AddMasks(astrMasks, {FromAnsi(ToAnsi(strPassword)), FromAnsi(ToAnsi(strEscaped))});
  value.m_strValue.Wipe();
  value.m_strEscaped.Wipe();
  return astrMasks;
}

void AddMasks(CStringArray& astrList, const CStringArray& astrMore) {
  for (const CString& s : astrMore) {
    bool bKnown = false;
    for (const CString& t : astrList) bKnown = bKnown || t == s;
    if (!bKnown) astrList.push_back(s);
  }
}
