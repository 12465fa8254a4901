// credflow-samba-check: the "check password script" of a Samba domain
// controller. Samba runs it through /bin/sh -c for every new password, with
// the password on standard input and the account in SAMBA_CPS_ACCOUNT_NAME;
// exit status 0 accepts the password, any other refuses it. Samba stops it
// after 10 seconds and then refuses the password, so the whole of the work
// here has a deadline well inside that.
//
// The controllers judge the password (a new-password validation, 0x10): the
// first that answers decides. When none answers, the configuration's
// "unanswered" decides: accept (the default, with a log line) or refuse.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/AccountFilter.h"
#include "platform/Console.h"
#include "platform/Module.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "tools/samba/ClientProgram.h"

namespace {

constexpr const char* kProgram = "credflow-samba-check";
// The whole check, from here to the answer; Samba's own limit is 10 s.
constexpr DWORD kDeadlineMs = 7000;
// A password longer than this is refused unread: the packet could not hold
// it anyway.
constexpr size_t kMaxPasswordBytes = 1024;

const char* const kHelp =
    "credflow-samba-check: the check password script of a Samba domain controller.\n"
    "\n"
    "Usage (smb.conf):\n"
    "  check password script = /opt/kor-credflow/Client/credflow-samba-check [--config FILE]\n"
    "\n"
    "Samba gives it the new password on standard input and the account in\n"
    "SAMBA_CPS_ACCOUNT_NAME. The controllers of the configuration\n"
    "(/etc/opt/kor-credflow/credflow-client.cfg, or FILE) judge the password; the\n"
    "first one that answers decides. When none answers within 7 seconds, the\n"
    "configuration's \"unanswered\" decides (accept or refuse; accept by default).\n"
    "Machine accounts, krbtgt and accounts the include and exclude patterns leave\n"
    "out are accepted without asking. Exit code 0 accepts the password, 1 refuses\n"
    "it. See credflow-client(8).\n";

// The password from standard input, at most kMaxPasswordBytes; FALSE when
// there is more.
bool ReadPassword(CString& strPassword) {
  char buf[kMaxPasswordBytes + 1];
  size_t n = 0;
  while (n < sizeof buf) {
    const size_t r = std::fread(buf + n, 1, sizeof buf - n, stdin);
    if (r == 0) break;
    n += r;
  }
  const bool bOk = n <= kMaxPasswordBytes;
  if (bOk) strPassword = FromUtf8(std::string_view(buf, n));
  SecureZero(buf, sizeof buf);
  return bOk;
}

int Decide(bool bAccept, const CString& strWhy) {
  ClientLog(strWhy);
  return bAccept ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  UseUtf8Console();
  CString strConfig;
  if (const int nExit = ReadClientArguments(kProgram, kHelp, argc, argv, strConfig); nExit >= 0) return nExit;
  const std::uint64_t nDeadline = GetTickCount64() + kDeadlineMs;
  // Without its configuration the check cannot know the site's policy: it
  // refuses, and says so where Samba shows it.
  CClientConfig config;
  if (!LoadClientConfig(kProgram, strConfig, config)) return 1;
  CString strError;
  // Samba keeps what the script writes on its error stream in its own log.
  if (!OpenClientLog(kProgram, config, false, strError))
    std::fprintf(stderr, "%s: the log file is not used: %s\n", kProgram, ToUtf8(strError).c_str());
  // Nothing is asked as root: without the account, the policy for an
  // unanswered check decides.
  if (!RunAsQueueOwner(config, strError))
    return Decide(config.m_bAcceptUnanswered, u"Error .: " + strError +
                                                   (config.m_bAcceptUnanswered ? u"; the password is accepted unchecked"
                                                                               : u"; the password is refused"));

  const char* pszAccount = std::getenv("SAMBA_CPS_ACCOUNT_NAME");
  if (!pszAccount || !*pszAccount)
    return Decide(false, u"Error .: Samba gave no account (SAMBA_CPS_ACCOUNT_NAME); the password is refused");
  const CString strAccount = FromUtf8(pszAccount);
  CNotifyRequest request;
  if (!ReadPassword(request.strPassword))
    return Decide(false, FormatText(u"Warn ..: %s: the new password is longer than %u bytes; refused", strAccount,
                                    unsigned(kMaxPasswordBytes)));

  // The check is told no groups: only the name rules apply here.
  CClientConfig names = config;
  names.m_astrIncludeGroups.clear();
  names.m_astrExcludeGroups.clear();
  CString strWhy;
  if (!CAccountFilter(names).IsReported(strAccount, {}, &strWhy))
    return Decide(true, FormatText(u"Info ..: %s: accepted without a check (%s)", strAccount, strWhy));

  const CString strDomain = GetDomainName(config);
  if (strDomain.IsEmpty())
    return Decide(config.m_bAcceptUnanswered,
                  FormatText(u"Error .: %s: no domain name (set \"domain\" in the configuration); %s", strAccount,
                             config.m_bAcceptUnanswered ? u"accepted" : u"refused"));
  std::vector<CControllerAddress> controllers;
  if (!GetControllers(config, controllers, strError))
    return Decide(config.m_bAcceptUnanswered, FormatText(u"Error .: %s: %s; %s", strAccount, strError,
                                                         config.m_bAcceptUnanswered ? u"accepted" : u"refused"));
  PrepareRequest(request, strAccount, strDomain, CTime::GetCurrentTime().GetTime());
  request.dwFlags = PACKET_NEW_PASSWORD;
  request.bChange = TRUE;
  BYTE packet[PACKET_SIZE];
  if (!BuildRequestPacket(request, packet, strError)) {
    SecureZero(packet, sizeof packet);
    return Decide(false, FormatText(u"Warn ..: %s: %s; refused", strAccount, strError));
  }
  request.strPassword.Wipe();

  // Each controller in turn, each step within the configured time and all of
  // them within the deadline.
  const CClientTransport configured = GetTransport(config);
  CStringArray astrFailures;
  for (const CControllerAddress& controller : controllers) {
    const std::uint64_t nNow = GetTickCount64();
    if (nNow + 100 >= nDeadline) break;
    CClientTransport transport = configured;
    const DWORD dwLeft = static_cast<DWORD>((nDeadline - nNow) / 2);
    transport.dwConnectMs = std::min(transport.dwConnectMs, dwLeft);
    transport.dwExchangeMs = std::min(transport.dwExchangeMs, dwLeft);
    CNotifyReply reply;
    const NotifyOutcome outcome = ExchangeWithController(controller, transport, packet, reply, strError);
    if (outcome == NotifyOutcome::kNoReply) {
      astrFailures.push_back(FormatText(u"%s: %s", controller.Text(), strError));
      continue;
    }
    SecureZero(packet, sizeof packet);
    if (outcome == NotifyOutcome::kAccepted)
      return Decide(true, FormatText(u"Ok ....: %s: the new password was accepted by %s", strAccount, controller.Text()));
    return Decide(false, FormatText(u"Info ..: %s: the new password was refused by %s: %s", strAccount,
                                    controller.Text(), reply.strText));
  }
  SecureZero(packet, sizeof packet);
  for (const CString& s : astrFailures) ClientLog(u"Warn ..: " + s);
  return Decide(config.m_bAcceptUnanswered,
                FormatText(u"Warn ..: %s: no controller answered; the new password is %s, as \"unanswered %s\" says",
                           strAccount, config.m_bAcceptUnanswered ? u"accepted" : u"refused",
                           config.m_bAcceptUnanswered ? u"accept" : u"refuse"));
}
