// credflow-samba-sync: the --script of "samba-tool user syncpasswords".
// samba-tool runs it with no arguments for every account whose password or
// naming attributes changed, with the account's LDIF on standard input, and
// reads its reply: a reply that starts with "DONE-EXIT: " lets it go on with
// the next change; any other reply makes samba-tool exit, and after its
// restart it gives the same change again.
//
// So the reply "DONE-EXIT: " is given only once the change is in the queue
// on the disk (or once it is clear that it is not to be forwarded). A failure
// to queue it answers otherwise, so that samba-tool stops and, restarted by
// its unit, gives the change again: nothing is lost, and the order stays.
//
// The reply is samba-tool's log line, and its standard error goes to the
// same place: nothing here writes anything else to either stream, and never
// a password.
#include <cstdio>
#include <string>

#include "client/AccountFilter.h"
#include "platform/Console.h"
#include "platform/Module.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "tools/samba/ChangeQueue.h"
#include "tools/samba/ClientProgram.h"
#include "tools/samba/SambaLdif.h"
#include "tools/samba/SyncState.h"

namespace {

constexpr const char* kProgram = "credflow-samba-sync";
// One object's LDIF is a few kilobytes; more is not samba-tool's.
constexpr size_t kMaxInputBytes = size_t{1} << 20;
// How long the hook waits for the daemon's hold on the queue.
constexpr DWORD kQueueWaitMs = 30000;

const char* const kHelp =
    "credflow-samba-sync: the script of samba-tool user syncpasswords.\n"
    "\n"
    "Usage:\n"
    "  samba-tool user syncpasswords --cache-ldb-initialize --decrypt-samba-gpg \\\n"
    "    --attributes=objectGUID,sAMAccountName,userPrincipalName,userAccountControl,pwdLastSet,memberOf,virtualClearTextUTF8 \\\n"
    "    --script=/opt/kor-credflow/Client/credflow-samba-sync\n"
    "\n"
    "samba-tool gives it one account's LDIF on standard input. A new password of\n"
    "an account the configuration reports is added to the queue of\n"
    "/etc/opt/kor-credflow/credflow-client.cfg (or the file in CREDFLOW_CLIENT_CONFIG),\n"
    "which credflow-client forwards to the controllers; only then does it answer\n"
    "\"DONE-EXIT: \". See credflow-client(8).\n";

CString g_strLogProblem;

// The reply samba-tool reads; exit code 0 with it.
int Done(const CString& strWhat) {
  std::printf("DONE-EXIT: %s%s\n", ToUtf8(strWhat).c_str(), ToUtf8(g_strLogProblem).c_str());
  return 0;
}
// A reply that makes samba-tool stop and give this change again later.
int Failed(const CString& strWhat) {
  ClientLog(u"Error .: " + strWhat + u"; samba-tool will give the change again");
  std::printf("FAILED: %s\n", ToUtf8(strWhat).c_str());
  return 1;
}

// Standard input whole; FALSE when it is larger than the limit.
bool ReadInput(std::string& input) {
  input.clear();
  input.reserve(16384);
  char buf[4096];
  for (;;) {
    const size_t r = std::fread(buf, 1, sizeof buf, stdin);
    if (r == 0) break;
    if (input.size() + r > kMaxInputBytes) {
      SecureZero(buf, sizeof buf);
      return false;
    }
    input.append(buf, r);
  }
  SecureZero(buf, sizeof buf);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  UseUtf8Console();
  // samba-tool gives no arguments; the configuration may come from the
  // environment of its unit. (A message on standard error is a reply that
  // stops samba-tool, as it should for a wrong argument.)
  CString strConfig;
  if (const char* psz = std::getenv("CREDFLOW_CLIENT_CONFIG")) strConfig = FromUtf8(psz);
  if (const int nExit = ReadClientArguments(kProgram, kHelp, argc, argv, strConfig); nExit >= 0) return nExit;
  CClientConfig config;
  if (!LoadClientConfig(kProgram, strConfig, config)) {
    std::printf("FAILED: the configuration cannot be read\n");
    return 1;
  }
  // Anything on the error stream would be part of the reply and stop
  // samba-tool: a log that cannot be opened is only told after DONE-EXIT.
  CString strError, strLogError;
  if (!OpenClientLog(kProgram, config, false, strLogError)) g_strLogProblem = u" (no log: " + strLogError + u")";
  if (config.m_strQueue.IsEmpty()) return Failed(u"the configuration names no queue");
  if (!RunAsQueueOwner(config, strError)) return Failed(strError);

  std::string input;
  const bool bWhole = ReadInput(input);
  CSyncedAccount account;
  const BOOL bParsed = bWhole && ParseSyncedAccount(input, account, strError);
  SecureZero(input.data(), input.size());
  // What cannot be read now never will be: it is logged and passed over, so
  // that the changes after it still come.
  if (!bWhole) {
    ClientLog(FormatText(u"Error .: samba-tool gave more than %u bytes for one account; passed over",
                         unsigned(kMaxInputBytes)));
    return Done(u"passed over: too large");
  }
  if (!bParsed) {
    ClientLog(FormatText(u"Error .: samba-tool's account cannot be read: %s; passed over", strError));
    return Done(u"passed over: " + strError);
  }
  // Forwarding begins at the first account samba-tool gives, with or
  // without a password: its first pass.
  const CString strStatePath = config.m_strQueue + u".accounts";
  const bool bStateMissing = !FileExists(strStatePath);
  CString strWhy;
  const bool bReported = account.bPassword && CAccountFilter(config).IsReported(account.strAccount, account.astrGroups, &strWhy);
  if (account.bPassword && !bReported) ClientLog(FormatText(u"Info ..: %s: not reported (%s)", account.strAccount, strWhy));
  if (!bReported && !bStateMissing)
    return Done(account.strAccount + (account.bPassword ? u": not reported" : u": no password given"));
  const CString strDomain = GetDomainName(config);
  if (bReported && strDomain.IsEmpty()) return Failed(u"no domain name (set \"domain\" in the configuration)");

  // The queue's lock also covers the state file beside it.
  CChangeQueue queue(config.m_strQueue);
  CString strReport;
  if (!queue.Open(kQueueWaitMs, strReport, strError)) return Failed(strError);
  if (!strReport.IsEmpty()) ClientLog(u"Warn ..: " + strReport);
  const std::int64_t nNow = CTime::GetCurrentTime().GetTime();
  CSyncState state(strStatePath);
  if (!state.Load(CSyncState::DirectoryTime(nNow), strError)) return Failed(strError);
  if (state.IsFresh()) {
    if (!state.Save(strError)) return Failed(strError);
    ClientLog(u"Info ..: forwarding begins: passwords set from now on are forwarded");
  }
  if (!bReported) return Done(account.strAccount + (account.bPassword ? u": not reported" : u": no password given"));
  if (!state.IsNew(account.strGuid, account.nPwdLastSet)) return Done(account.strAccount + u": no new password");

  CNotifyRequest request;
  PrepareRequest(request, account.strAccount, strDomain, nNow);
  request.strPassword = account.strPassword;
  // An administrator's set that makes the user change it at the next logon
  // leaves pwdLastSet 0; every other change looks alike here.
  request.bChange = account.nPwdLastSet != 0 ? TRUE : FALSE;
  // A forward without a check: the check was made as the password was set.
  request.dwFlags = PACKET_FORWARD;
  if (!queue.Queue().Add(request, nullptr, strError)) return Failed(strError);
  // A kill before the state is written gives the change once more: queued
  // twice, the same password twice, in order.
  if (!state.Record(account.strGuid, account.nPwdLastSet, strError)) return Failed(strError);
  const size_t nQueued = queue.Queue().GetCount();
  queue.Close();
  ClientLog(FormatText(u"Info ..: %s\\%s: new password queued (%u in the queue)", strDomain, account.strAccount,
                       unsigned(nQueued)));
  return Done(account.strAccount + u": queued");
}
