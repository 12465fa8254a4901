#include "filter/SpoolForwarder.h"

#include "filter/ControllerRequest.h"
#include "listener/NotificationPacket.h"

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
    const AccountSkip skip = GetAccountSkip(change.strUserName, 0, settings);
    if (skip != AccountSkip::kReported) {
      // Spooled under other settings: the ones of now decide.
      log(FormatText(u"Info ..: %s is dropped: the account is %s", strWhat, AccountSkipText(skip)));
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
    const DWORD dwTotalMs = settings.dwTimeout * 1000 * static_cast<DWORD>(settings.astrControllers.size() + 1);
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
