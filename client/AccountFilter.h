// Which accounts a client reports to the controllers.
//
// Never reported, whatever the settings say: machine accounts (names ending
// in "$"), the domain's key distribution account "krbtgt" and the read-only
// controllers' "krbtgt_NNNN" accounts. Then the settings decide, in this
// order: an account whose name matches an exclusion pattern, or that is a
// member of an excluded group, is not reported; when inclusion patterns are
// given, the name must match one of them; when inclusion groups are given,
// the account must be a member of one of them. Names, patterns and groups
// compare without regard to case; "*" in a pattern stands for any run of
// characters (none included), "?" for exactly one. Group names are patterns
// too.
//
// The filter holds only what it was given; it is made once for a
// configuration and may be used from any thread.
#pragma once

#include "client/ClientConfig.h"
#include "platform/CString.h"

class CAccountFilter {
 public:
  CAccountFilter() = default;
  explicit CAccountFilter(const CClientConfig& config);

  // Whether a change of this account is reported. astrGroups are the names
  // of the groups the account belongs to, as the directory lists them. When
  // not, pstrReason (if given) says why, for the log.
  bool IsReported(const CString& strAccount, const CStringArray& astrGroups, CString* pstrReason = nullptr) const;

  // Whether the settings ask for group membership at all: a client that
  // must look the groups up can skip that when they do not.
  bool NeedsGroups() const { return !m_astrIncludeGroups.empty() || !m_astrExcludeGroups.empty(); }

  // Whether the text matches the pattern ("*" and "?"), without regard to
  // case.
  static bool Matches(const CString& strPattern, const CString& strText);

 private:
  static bool MatchesAny(const CStringArray& astrPatterns, const CString& strText);

  CStringArray m_astrInclude;
  CStringArray m_astrExclude;
  CStringArray m_astrIncludeGroups;
  CStringArray m_astrExcludeGroups;
};
