#include "filter/FilterEntry.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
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

// Copies the password into its place once: its storage is reserved first, so
// that nothing of it is left in storage a growing text gives up, and no
// temporary holds it (a short text lives inside the object, and a move
// would leave a copy behind).
void CopySecret(CString& strTo, const char16_t* p, std::size_t n) {
  strTo.Wipe();
  if (!p || n == 0) return;
  strTo.Str().reserve(n);
  strTo.Str().assign(p, n);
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

// How long PasswordChangeNotify waits for its change to be spooled, and
// what PasswordFilter gives its check beyond the check's own limit.
constexpr DWORD kHandOverMs = 2000;
constexpr DWORD kGraceMs = 250;

// Runs the work on a thread of its own and waits for it at most dwMs: true
// when it ended in time. The work holds what it uses itself, so a late one
// finishes on its own; the DLL stays loaded for it (tools/filter/ pins it).
// Without a thread the work runs here.
bool RunWithin(DWORD dwMs, std::function<void()> work) {
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    bool bDone = false;
  };
  auto state = std::make_shared<State>();
  auto run = [state, work = std::move(work)] {
    try {
      work();
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->bDone = true;
    state->done.notify_all();
  };
  try {
    std::thread(run).detach();
  } catch (...) {
    run();
    return true;
  }
  std::unique_lock<std::mutex> lock(state->mutex);
  return state->done.wait_for(lock, std::chrono::milliseconds(dwMs), [&state] { return state->bDone; });
}

// PasswordChangeNotify's work: the change spooled unless the settings leave
// its account out.
void SpoolChange(CSpooledChange& change) {
  CFilterSettings settings;
  CStringArray astrProblems;
  LoadFilterSettings(settings, astrProblems);
  LogProblems(settings, astrProblems);
  const CString& strUser = change.strUserName;
  const bool bSet = !change.bChange;
  CString strReason;
  if (!NameRules(settings).IsReported(strUser, CStringArray(), &strReason)) {
    // Machine accounts change their passwords every month by themselves:
    // they are not worth a line.
    if (!strUser.IsEmpty() && strUser[strUser.GetLength() - 1] != u'$')
      Log(settings, FormatText(u"Info ..: the change of %s is not reported: %s", strUser, strReason));
    return;
  }
  change.strSystem = settings.strSystem;
  const CChangeSpool spool(settings.strSpool);
  CString strError;
  if (!spool.Prepare(strError) || !spool.Put(change, strError)) {
    Log(settings, FormatText(u"Error .: the %s of %s cannot be handed to the client service: %s",
                             bSet ? u"set" : u"change", strUser, strError));
    return;
  }
  Log(settings, FormatText(u"Info ..: the %s of %s is spooled", bSet ? u"set" : u"change", strUser));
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
    auto settings = std::make_shared<CFilterSettings>();
    CStringArray astrProblems;
    LoadFilterSettings(*settings, astrProblems);
    if (!settings->bValidate) return true;
    LogProblems(*settings, astrProblems);
    if (!NameRules(*settings).IsReported(strAccount, CStringArray())) return true;
    auto request = std::make_shared<CClientRequest>();
    request->strUserName = strAccount;
    request->strSystem = settings->strSystem;
    CopySecret(request->strPassword, pPassword, nPassword);
    request->strTimestamp = LocalTimestamp();
    request->bChange = bSet ? FALSE : TRUE;
    request->dwFlags = PACKET_NEW_PASSWORD;
    const DWORD dwLimitMs = settings->dwValidateTimeout * 1000;
    auto verdict = std::make_shared<std::atomic<int>>(-1);
    // The request's own limits keep it within the time; the thread makes
    // sure of it whatever a step does (a name the resolver does not answer).
    // A check answered late logs its answer, which no longer decides.
    const bool bInTime = RunWithin(dwLimitMs + kGraceMs, [settings, request, verdict, dwLimitMs] {
      CString strText, strController;
      const RequestOutcome outcome = SendToControllers(*settings, *request, dwLimitMs, strText, strController);
      const CString& strAccount = request->strUserName;
      switch (outcome) {
        case RequestOutcome::kAccepted:
          Log(*settings, FormatText(u"Ok ....: %s accepted the new password of %s", strController, strAccount));
          *verdict = 1;
          break;
        case RequestOutcome::kRejected:
          Log(*settings,
              FormatText(u"Info ..: %s refused the new password of %s: %s", strController, strAccount, strText));
          *verdict = 0;
          break;
        case RequestOutcome::kUnanswered:
          Log(*settings, FormatText(u"Warn ..: no controller checked the new password of %s within %u s (%s); it is %s",
                                    strAccount, settings->dwValidateTimeout, strText,
                                    settings->config.m_bAcceptUnanswered ? u"accepted" : u"refused"));
          *verdict = settings->config.m_bAcceptUnanswered ? 1 : 0;
          break;
      }
    });
    if (!bInTime) {
      Log(*settings, FormatText(u"Warn ..: the check of the new password of %s did not end within %u s; it is %s",
                                strAccount, settings->dwValidateTimeout,
                                settings->config.m_bAcceptUnanswered ? u"accepted" : u"refused"));
      return settings->config.m_bAcceptUnanswered;
    }
    return *verdict != 0;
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
    auto change = std::make_shared<CSpooledChange>();
    change->strUserName = strUser;
    CopySecret(change->strPassword, pPassword, nPassword);
    change->strTimestamp = LocalTimestamp();
    change->bChange = bSet ? FALSE : TRUE;
    // The settings, the spool's folder and the sealing are the system's
    // and the disk's to answer: the thread bounds the wait for them.
    if (!RunWithin(kHandOverMs, [change] { SpoolChange(*change); })) {
      CFilterSettings settings;
      CStringArray astrProblems;
      LoadFilterSettings(settings, astrProblems);
      Log(settings, FormatText(u"Warn ..: the %s of %s was not spooled within %u ms; it is spooled when the writing ends",
                               bSet ? u"set" : u"change", strUser, kHandOverMs));
    }
  } catch (...) {
    try {
      LogDefault(u"Error .: a password change could not be handed over: a failure inside the filter");
    } catch (...) {
    }
  }
  return 0;
}

}  // namespace filter
