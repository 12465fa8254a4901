#include "client/AccountFilter.h"

CAccountFilter::CAccountFilter(const CClientConfig& config)
    : m_astrInclude(config.m_astrInclude),
      m_astrExclude(config.m_astrExclude),
      m_astrIncludeGroups(config.m_astrIncludeGroups),
      m_astrExcludeGroups(config.m_astrExcludeGroups) {}

bool CAccountFilter::Matches(const CString& strPattern, const CString& strText) {
  // The usual greedy walk with one back-track point: the last "*" seen and
  // the text position it stands for so far. Linear in practice, and never
  // worse than the product of the two lengths.
  const std::u16string_view p = strPattern.Str(), t = strText.Str();
  size_t ip = 0, it = 0, star = std::u16string_view::npos, mark = 0;
  while (it < t.size()) {
    if (ip < p.size() && (p[ip] == u'?' || (p[ip] != u'*' && FoldCase(p[ip]) == FoldCase(t[it])))) {
      ++ip;
      ++it;
    } else if (ip < p.size() && p[ip] == u'*') {
      star = ip++;
      mark = it;
    } else if (star != std::u16string_view::npos) {
      ip = star + 1;
      it = ++mark;
    } else {
      return false;
    }
  }
  while (ip < p.size() && p[ip] == u'*') ++ip;
  return ip == p.size();
}

bool CAccountFilter::MatchesAny(const CStringArray& astrPatterns, const CString& strText) {
  for (const CString& strPattern : astrPatterns)
    if (Matches(strPattern, strText)) return true;
  return false;
}

bool CAccountFilter::IsReported(const CString& strAccount, const CStringArray& astrGroups, CString* pstrReason) const {
  auto refuse = [pstrReason](const CString& strWhy) {
    if (pstrReason) *pstrReason = strWhy;
    return false;
  };
  if (strAccount.IsEmpty()) return refuse(u"the account has no name");
  if (strAccount[strAccount.GetLength() - 1] == u'$') return refuse(u"a machine account");
  if (strAccount.CompareNoCase(u"krbtgt") == 0 || Matches(u"krbtgt_*", strAccount))
    return refuse(u"the key distribution account");
  if (MatchesAny(m_astrExclude, strAccount)) return refuse(u"excluded by name");
  for (const CString& strGroup : astrGroups)
    if (MatchesAny(m_astrExcludeGroups, strGroup)) return refuse(FormatText(u"a member of the excluded group %s", strGroup));
  if (!m_astrInclude.empty() && !MatchesAny(m_astrInclude, strAccount)) return refuse(u"not included by name");
  if (!m_astrIncludeGroups.empty()) {
    bool bMember = false;
    for (const CString& strGroup : astrGroups) bMember = bMember || MatchesAny(m_astrIncludeGroups, strGroup);
    if (!bMember) return refuse(u"not a member of an included group");
  }
  return true;
}
