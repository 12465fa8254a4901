#include "filter/FilterEntry.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "client/AccountFilter.h"
#include "filter/ChangeSpool.h"
#include "filter/ClientLog.h"
#include "filter/ControllerRequest.h"
#include "filter/FilterSettings.h"
#include "listener/NotificationPacket.h"
#include "platform/Module.h"
#include "platform/Time.h"

namespace {

const char16_t kWriter[] = u"credflow-filter";

CString TextOf(const char16_t* p, std::size_t n) {
  CString s;
  if (p && n > 0) s.Str().assign(p, n);
  return s;
}

// The password's copy: its storage is reserved once, so that nothing of it
// is left in storage a growing text gives up.
CString SecretOf(const char16_t* p, std::size_t n) {
  CString s;
  if (!p || n == 0) return s;
  s.Str().reserve(n);
  s.Str().assign(p, n);
  return s;
}

void Log(const CFilterSettings& settings, const CString& strText) {
  WriteClientLog(settings.config.m_strLogFile, kWriter, strText);
}

// The log of the default settings, for when the key could not be read.
void LogDefault(const CString& strText) {
  WriteClientLog(JoinPath(GetClientDataFolder(), u"credflow-client.log"), kWriter, strText);
}

void LogProblems(const CFilterSettings& settings, const CStringArray& astrProblems) {
  for (const CString& s : astrProblems) Log(settings, u"Warn ..: configuration: " + s);
}

// The filter looks at names alone: the groups of an account are the
// directory's, which the security authority is in the middle of changing;
// the service applies the group rules before it forwards.
CAccountFilter NameRules(const CFilterSettings& settings) {
  CClientConfig names = settings.config;
  names.m_astrIncludeGroups.clear();
  names.m_astrExcludeGroups.clear();
  return CAccountFilter(names);
}

CString LocalTimestamp() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return FormatText(u"%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
}

// The system tells the filter whether a password is set or changed, and the
// notification afterwards no longer does: the filter keeps that for each
// account for a while (no password is kept).
class CRecentChecks {
 public:
  void Note(const CString& strAccount, bool bSet) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Expire();
    for (Entry& e : m_entries) {
      if (e.strAccount.CompareNoCase(strAccount) == 0) {
        e.bSet = bSet;
        e.nTick = GetTickCount64();
        return;
      }
    }
    if (m_entries.size() >= kMaxEntries) m_entries.erase(m_entries.begin());
    m_entries.push_back({strAccount, bSet, GetTickCount64()});
  }
  // True when the last check of the account was of a set; a change when
  // none is known.
  bool TakeIsSet(const CString& strAccount) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Expire();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
      if (it->strAccount.CompareNoCase(strAccount) == 0) {
        const bool bSet = it->bSet;
        m_entries.erase(it);
        return bSet;
      }
    }
    return false;
  }

 private:
  struct Entry {
    CString strAccount;
    bool bSet;
    std::uint64_t nTick;
  };
  static constexpr std::size_t kMaxEntries = 1024;
  static constexpr std::uint64_t kKeepMs = 5 * 60 * 1000;

  void Expire() {
    const std::uint64_t nNow = GetTickCount64();
    while (!m_entries.empty() && nNow - m_entries.front().nTick > kKeepMs) m_entries.erase(m_entries.begin());
  }

  std::mutex m_mutex;
  std::vector<Entry> m_entries;
};

CRecentChecks& RecentChecks() {
  static CRecentChecks s_checks;
  return s_checks;
}

}  // namespace

namespace filter {

bool Initialize() noexcept {
  try {
    CFilterSettings settings;
    CStringArray astrProblems;
    LoadFilterSettings(settings, astrProblems);
    CString strError;
    const BOOL bSpool = CChangeSpool(settings.strSpool).Prepare(strError);
    Log(settings, FormatText(u"Info ..: loaded; validation %s, spool %s", settings.bValidate ? u"on" : u"off",
                             settings.strSpool));
    LogProblems(settings, astrProblems);
    if (!bSpool) Log(settings, u"Error .: spool: " + strError);
  } catch (...) {
    // Loaded all the same: a filter that fails to load would be dropped by
    // the system, and the changes lost with it.
  }
  return true;
}

bool CheckPassword(const char16_t* pAccount, std::size_t nAccount, const char16_t* /*pFullName*/,
                   std::size_t /*nFullName*/, const char16_t* pPassword, std::size_t nPassword, bool bSet) noexcept {
  try {
    const CString strAccount = TextOf(pAccount, nAccount);
    RecentChecks().Note(strAccount, bSet);
    CFilterSettings settings;
    CStringArray astrProblems;
    LoadFilterSettings(settings, astrProblems);
    if (!settings.bValidate) return true;
    LogProblems(settings, astrProblems);
    if (!NameRules(settings).IsReported(strAccount, CStringArray())) return true;
    CClientRequest request;
    request.strUserName = strAccount;
    request.strSystem = settings.strSystem;
    request.strPassword = SecretOf(pPassword, nPassword);
    request.strTimestamp = LocalTimestamp();
    request.bChange = bSet ? FALSE : TRUE;
    request.dwFlags = PACKET_NEW_PASSWORD;
    CString strText, strController;
    switch (SendToControllers(settings, request, settings.dwValidateTimeout * 1000, strText, strController)) {
      case RequestOutcome::kAccepted:
        Log(settings, FormatText(u"Ok ....: %s accepted the new password of %s", strController, strAccount));
        return true;
      case RequestOutcome::kRejected:
        Log(settings, FormatText(u"Info ..: %s refused the new password of %s: %s", strController, strAccount, strText));
        return false;
      case RequestOutcome::kUnanswered:
        Log(settings, FormatText(u"Warn ..: no controller checked the new password of %s within %u s (%s); it is %s",
                                 strAccount, settings.dwValidateTimeout, strText,
                                 settings.config.m_bAcceptUnanswered ? u"accepted" : u"refused"));
        return settings.config.m_bAcceptUnanswered;
    }
    return true;
  } catch (...) {
    try {
      LogDefault(u"Error .: the check of a new password failed inside the filter; the password is accepted");
    } catch (...) {
    }
    return true;
  }
}

std::uint32_t NotifyChange(const char16_t* pUser, std::size_t nUser, std::uint32_t /*nRid*/, const char16_t* pPassword,
                           std::size_t nPassword) noexcept {
  try {
    const CString strUser = TextOf(pUser, nUser);
    const bool bSet = RecentChecks().TakeIsSet(strUser);
    CFilterSettings settings;
    CStringArray astrProblems;
    LoadFilterSettings(settings, astrProblems);
    LogProblems(settings, astrProblems);
    CString strReason;
    if (!NameRules(settings).IsReported(strUser, CStringArray(), &strReason)) {
      // Machine accounts change their passwords every month by themselves:
      // they are not worth a line.
      if (!strUser.IsEmpty() && strUser[strUser.GetLength() - 1] != u'$')
        Log(settings, FormatText(u"Info ..: the change of %s is not reported: %s", strUser, strReason));
      return 0;
    }
    CSpooledChange change;
    change.strUserName = strUser;
    change.strSystem = settings.strSystem;
    change.strPassword = SecretOf(pPassword, nPassword);
    change.strTimestamp = LocalTimestamp();
    change.bChange = bSet ? FALSE : TRUE;
    const CChangeSpool spool(settings.strSpool);
    CString strError;
    if (!spool.Prepare(strError) || !spool.Put(change, strError)) {
      Log(settings, FormatText(u"Error .: the %s of %s cannot be handed to the client service: %s",
                               bSet ? u"set" : u"change", strUser, strError));
      return 0;
    }
    Log(settings, FormatText(u"Info ..: the %s of %s is spooled", bSet ? u"set" : u"change", strUser));
  } catch (...) {
    try {
      LogDefault(u"Error .: a password change could not be handed over: a failure inside the filter");
    } catch (...) {
    }
  }
  return 0;
}

}  // namespace filter
