#include "tools/agent/AccountRules.h"

#include <cctype>

#include "platform/Module.h"
#include "platform/Text.h"
#include "platform/UserAccount.h"

namespace {

bool IsAccountNameCharacter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' || c == u'_' ||
         c == u'-' || c == u'$';
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The Perl text literal at text[at] (a single- or double-quoted one without
// interpolation) into strValue; at moves past it. FALSE when there is none.
bool ReadQuoted(std::string_view text, size_t& at, std::string& strValue) {
  if (at >= text.size() || (text[at] != '\'' && text[at] != '"')) return false;
  const char quote = text[at++];
  strValue.clear();
  while (at < text.size()) {
    char c = text[at++];
    if (c == quote) return true;
    // A double-quoted text that would interpolate names no fixed account.
    if (quote == '"' && (c == '$' || c == '@')) return false;
    if (c == '\\' && at < text.size()) {
      const char next = text[at];
      if (next == '\\' || next == quote) {
        c = next;
        ++at;
      } else if (quote == '"') {
        return false;
      }
    }
    strValue.push_back(c);
  }
  return false;
}

}  // namespace

BOOL CAccountRules::AddAllowed(const CString& strList) { return AddNames(strList, m_astrAllowed); }

BOOL CAccountRules::AddRefused(const CString& strList) { return AddNames(strList, m_astrRefused); }

BOOL CAccountRules::AddNames(const CString& strList, CStringArray& astrNames) {
  CString strName;
  auto flush = [&]() {
    if (strName.IsEmpty()) return true;
    for (int i = 0; i < strName.GetLength(); ++i)
      if (!IsAccountNameCharacter(strName[i])) return false;
    astrNames.push_back(strName);
    strName.Empty();
    return true;
  };
  for (int i = 0; i < strList.GetLength(); ++i) {
    const char16_t c = strList[i];
    if (c == u' ' || c == u'\t' || c == u',') {
      if (!flush()) return FALSE;
    } else {
      strName += c;
    }
  }
  return flush() ? TRUE : FALSE;
}

CString CAccountRules::CheckAccount(const CString& strAccount) const {
  // A Windows account of this computer may be written ".\name".
  const CString strName = strAccount.Left(2) == u".\\" ? strAccount.Mid(2) : strAccount;
  for (const CString& s : m_astrAllowed)
    if (s == strName) return CString();
  for (const CString& s : m_astrRefused)
    if (s.CompareNoCase(strName) == 0)
      return FormatText(u"the account %s is refused (rule: refuseuser names it, and allowuser does not)", strName);
  DWORD dwError = 0;
  if (IsBuiltInAdministrator(strName, dwError))
    return FormatText(u"the account %s is refused (rule: the built-in administrator is changed only when allowuser "
                      u"names it)",
                      strName);
  DWORD dwUid = 0;
  const BOOL bKnown = GetUserAccountId(strName, dwUid);
  if (strName == u"root" || (bKnown && dwUid == 0))
    return FormatText(u"the account %s is refused (rule: root is changed only when allowuser names it)", strName);
  if (bKnown && dwUid < m_dwMinUid)
    return FormatText(u"the account %s (uid %u) is refused (rule: minuid %u, and allowuser does not name it)", strName,
                      dwUid, m_dwMinUid);
  return CString();
}

CString CAccountRules::CheckScript(std::string_view text) const {
  static constexpr std::string_view kCall = "ChangePassword";
  for (size_t at = text.find(kCall); at != std::string_view::npos; at = text.find(kCall, at)) {
    // Only the name itself, not the end of a longer one.
    const bool bWordStart = at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_');
    at += kCall.size();
    if (!bWordStart || (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_')))
      continue;
    size_t p = at;
    while (p < text.size() && IsSpace(text[p])) ++p;
    // The definition ("sub ChangePassword {") and mentions in comments are
    // no calls.
    if (p >= text.size() || text[p] != '(') continue;
    ++p;
    while (p < text.size() && IsSpace(text[p])) ++p;
    std::string strName;
    bool bQuoted = ReadQuoted(text, p, strName);
    // The text alone is the account: an expression built on it is not.
    while (bQuoted && p < text.size() && IsSpace(text[p])) ++p;
    bQuoted = bQuoted && p < text.size() && (text[p] == ',' || text[p] == ')');
    if (!bQuoted)
      return u"a ChangePassword call whose account is not a quoted name is refused (rule: accounts are checked "
             u"before the script runs)";
    const CString strRefusal = CheckAccount(FromUtf8(strName));
    if (!strRefusal.IsEmpty()) return strRefusal;
    at = p;
  }
  return CString();
}

void CAccountRules::Publish() const {
  CString strAllowed;
  for (const CString& s : m_astrAllowed) {
    if (!strAllowed.IsEmpty()) strAllowed += u' ';
    strAllowed += s;
  }
  SetEnv(u"CREDFLOW_AGENT_MINUID", FormatText(u"%u", m_dwMinUid));
  SetEnv(u"CREDFLOW_AGENT_ALLOWUSERS", strAllowed);
}
