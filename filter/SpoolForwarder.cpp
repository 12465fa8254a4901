#include "filter/SpoolForwarder.h"

#include "client/AccountFilter.h"
#include "filter/ControllerRequest.h"
#include "platform/AccountGroups.h"
#include "listener/NotificationPacket.h"

namespace {

// The directory's answer for an account it does not hold (NERR_UserNotFound).
constexpr DWORD kUserNotFound = 2221;

}  // namespace

CForwardPass ForwardSpooledChanges(const CFilterSettings& settings, const ClientLogWriter& log,
                                   const std::function<bool()>& bStop) {
  CForwardPass pass;
  const CChangeSpool spool(settings.strSpool);
  CString strError;
  if (!spool.Prepare(strError)) {
    pass.bStalled = true;
    pass.strReason = u"spool: " + strError;
    return pass;
  }
  const CAccountFilter filter(settings.config);
  for (const CString& strName : spool.List()) {
    if (bStop()) break;
    CSpooledChange change;
    const int nRead = spool.Read(strName, change, strError);
    if (nRead == 0) continue;
    if (nRead < 0) {
      log(u"Error .: spool: " + strError + u"; the entry is set aside");
      CString strAside;
      if (!spool.SetAside(strName, strAside)) log(u"Error .: spool: " + strAside);
      ++pass.nDropped;
      continue;
    }
    const CString strWhat = FormatText(u"the %s of %s", change.bChange ? u"change" : u"set", change.strUserName);
    CStringArray astrGroups;
    if (filter.NeedsGroups()) {
      const DWORD dwGroups = GetAccountGroups(change.strUserName, astrGroups);
      if (dwGroups == kUserNotFound) {
        // Deleted since it changed its password: its groups are gone, and
        // the rules cannot say it may be forwarded.
        log(FormatText(u"Error .: %s is dropped: the account is no longer in the directory", strWhat));
        spool.Remove(strName, strError);
        ++pass.nDropped;
        continue;
      }
      if (dwGroups != 0) {
        // Group rules that cannot be applied decide nothing: the change
        // waits until the groups can be read.
        pass.bStalled = true;
        pass.strReason = FormatText(u"%s waits: the groups of the account cannot be read (%u)", strWhat, dwGroups);
        return pass;
      }
    }
    CString strReason;
    if (!filter.IsReported(change.strUserName, astrGroups, &strReason)) {
      // Spooled under other settings, or left out by its groups: the
      // settings of now decide.
      log(FormatText(u"Info ..: %s is not forwarded: %s", strWhat, strReason));
      spool.Remove(strName, strError);
      ++pass.nDropped;
      continue;
    }
    CClientRequest request;
    request.strUserName = change.strUserName;
    request.strSystem = change.strSystem.IsEmpty() ? settings.strSystem : change.strSystem;
    request.strPassword = change.strPassword;
    change.strPassword.Wipe();
    request.strTimestamp = change.strTimestamp;
    request.bChange = change.bChange;
    request.dwFlags = PACKET_FORWARD;
    CString strText, strController;
    // Each controller gets the whole of its time limit, twice over (connect
    // and exchange).
    const DWORD dwTotalMs =
        2 * settings.config.m_dwTimeoutSeconds * 1000 * static_cast<DWORD>(settings.config.m_astrControllers.size());
    switch (SendToControllers(settings, request, dwTotalMs, strText, strController)) {
      case RequestOutcome::kAccepted:
        log(FormatText(u"Ok ....: %s accepted %s", strController, strWhat));
        if (!spool.Remove(strName, strError)) log(u"Error .: spool: " + strError);
        ++pass.nForwarded;
        break;
      case RequestOutcome::kRejected:
        log(FormatText(u"Error .: %s refused %s: %s; the change is dropped", strController, strWhat, strText));
        if (!spool.Remove(strName, strError)) log(u"Error .: spool: " + strError);
        ++pass.nDropped;
        break;
      case RequestOutcome::kUnanswered:
        pass.bStalled = true;
        pass.strReason = FormatText(u"%s waits: %s", strWhat, strText);
        return pass;
    }
  }
  return pass;
}
