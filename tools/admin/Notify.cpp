// credflow-admin notify: sends one notification packet to a controller, as a
// password-filter client does, and prints the reply.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "client/ControllerClient.h"
#include "client/NotifyRequest.h"
#include "platform/Module.h"
#include "platform/Socket.h"
#include "platform/SystemInfo.h"
#include "platform/Terminal.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "tools/admin/Commands.h"

namespace {

constexpr int kExitAccepted = 0;
constexpr int kExitRejected = 1;
constexpr int kExitNoReply = 2;

void Usage() {
  std::fprintf(stderr,
               "Usage: credflow-admin notify --user NAME --system NAME [options]\n"
               "Sends a password change or set to a controller as a password-filter client does\n"
               "and prints the reply: \"accepted: TEXT\" (exit 0), \"rejected: TEXT\" (exit 1);\n"
               "exit 2 when no valid reply came. Every value and the password are sent in\n"
               "Windows-1252, the clients' code page; one it cannot hold is refused (exit 2).\n\n"
               "  --host ADDRESS        controller address (default 127.0.0.1)\n"
               "  --port N              controller port (default 7260)\n"
               "  --controllers LIST    controllers to try in order, \"host[:port]\" separated by\n"
               "                        commas or blanks (in place of --host; --port is the\n"
               "                        default port); the next is tried when one does not answer\n"
               "  --tls                 speak TLS to the controller (needs --ca)\n"
               "  --ca FILE             PEM file of the CA that signed the controllers' certificates\n"
               "  --cert FILE           PEM file of this client's certificate (Windows: the\n"
               "                        thumbprint of a certificate in the machine store)\n"
               "  --key FILE            PEM file of the certificate's private key (Windows: the\n"
               "                        store's thumbprint may stand here in place of --cert)\n"
               "  --source ADDRESS      local address to send from\n"
               "  --user NAME           account name (@USERNAME)\n"
               "  --system NAME         domain or machine of the account (@SYSTEM)\n"
               "  --password-stdin      read the password from standard input (the default when\n"
               "                        standard input is not a terminal; a terminal is prompted\n"
               "                        without echo)\n"
               "  --no-password         send no @PASSWORD line\n"
               "  --timestamp TEXT      client time stamp (default: the local time)\n"
               "  --host-name NAME      reporting host (default: this host)\n"
               "  --host-type TEXT      kind of the reporting host (default: this system's,\n"
               "                        \"Linux\" or \"Windows\")\n"
               "  --host-user NAME      account the client reports under (default: the account\n"
               "                        this runs under)\n"
               "  --change | --set      a change by the user (default) or a set\n"
               "  --validate-old        flag 0x40: check the old password against the domain\n"
               "  --validate-new        flag 0x10: have the new password validated\n"
               "  --forward             flag 0x08: forward the password to the agents\n"
               "  --test-mode           flag 0x20: forward in test mode\n"
               "  --flags N             the flags as a number (decimal or 0x hexadecimal),\n"
               "                        combined with the named ones\n"
               "  --timeout SECONDS     how long one controller has for the whole exchange\n"
               "                        once connected (default 60)\n"
               "  --connect-timeout SECONDS\n"
               "                        how long one controller has to accept the connection\n"
               "                        (default 5)\n");
}

bool ParseNumber(const std::string& s, unsigned long& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  v = std::strtoul(s.c_str(), &end, 0);
  return end && *end == '\0';
}

std::string LocalTimestamp() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                st.wSecond);
  return buf;
}

std::string DefaultHostName() {
  const CString strName = GetLocalHostName();
  return strName.IsEmpty() ? std::string("localhost") : ToUtf8(strName);
}

// The packet body is text in the ANSI code page, Windows-1252; what the
// command line, the terminal and the environment give is UTF-8. Converts one
// value; false when it holds a character Windows-1252 cannot hold (or bytes
// that are not UTF-8): such a value is refused, never sent as something else.
// Every intermediate copy is wiped, as the value may be the password.
bool Utf8ToPacketText(const std::string& strUtf8, std::string& strAnsi) {
  std::u16string wide = Utf8ToWide(strUtf8);
  bool bLossy = false;
  strAnsi = WideToAnsi(wide, &bLossy);
  SecureZero(wide.data(), wide.size() * sizeof(char16_t));
  if (bLossy) {
    SecureZero(strAnsi.data(), strAnsi.size());
    strAnsi.clear();
  }
  return !bLossy;
}

// A field value must stay on its line.
bool IsOneLine(const std::string& s) { return s.find('\n') == std::string::npos && s.find('\0') == std::string::npos; }

struct Request {
  std::string strHost = "127.0.0.1";
  std::string strControllers;
  std::string strSource;
  unsigned long nPort = 7260;
  bool bTls = false;
  std::string strCA, strCert, strKey;
  unsigned long nConnectTimeout = 5;
  std::string strUser, strSystem, strTimestamp, strHostName, strHostType = ToUtf8(GetSystemTypeName()), strHostUser;
  bool bHaveUser = false, bHaveSystem = false, bHaveTimestamp = false, bHaveHostName = false, bHaveHostUser = false;
  bool bChange = true;
  bool bPassword = true;
  unsigned long dwFlags = 0;
  unsigned long nTimeout = 60;
};

// Returns false (after a message) on a bad command line.
bool ParseArgs(const AdminArgs& args, Request& r) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "credflow-admin notify: %s needs a value\n", a.c_str());
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--host") { if (!value(r.strHost)) return false; }
    else if (a == "--controllers") { if (!value(r.strControllers)) return false; }
    else if (a == "--tls") r.bTls = true;
    else if (a == "--ca") { if (!value(r.strCA)) return false; }
    else if (a == "--cert") { if (!value(r.strCert)) return false; }
    else if (a == "--key") { if (!value(r.strKey)) return false; }
    else if (a == "--source") { if (!value(r.strSource)) return false; }
    else if (a == "--port") {
      if (!value(v) || !ParseNumber(v, r.nPort) || r.nPort > 65535) {
        std::fprintf(stderr, "credflow-admin notify: bad port '%s'\n", v.c_str());
        return false;
      }
    }
    else if (a == "--user") { if (!value(r.strUser)) return false; r.bHaveUser = true; }
    else if (a == "--system") { if (!value(r.strSystem)) return false; r.bHaveSystem = true; }
    else if (a == "--timestamp") { if (!value(r.strTimestamp)) return false; r.bHaveTimestamp = true; }
    else if (a == "--host-name") { if (!value(r.strHostName)) return false; r.bHaveHostName = true; }
    else if (a == "--host-type") { if (!value(r.strHostType)) return false; }
    else if (a == "--host-user") { if (!value(r.strHostUser)) return false; r.bHaveHostUser = true; }
    else if (a == "--change") r.bChange = true;
    else if (a == "--set") r.bChange = false;
    else if (a == "--password-stdin") r.bPassword = true;
    else if (a == "--no-password") r.bPassword = false;
    else if (a == "--validate-old") r.dwFlags |= PACKET_OLD_PASSWORD;
    else if (a == "--validate-new") r.dwFlags |= PACKET_NEW_PASSWORD;
    else if (a == "--forward") r.dwFlags |= PACKET_FORWARD;
    else if (a == "--test-mode") r.dwFlags |= PACKET_TEST_MODE;
    else if (a == "--flags") {
      unsigned long n = 0;
      if (!value(v) || !ParseNumber(v, n) || n > 0xFFFFFFFFul) {
        std::fprintf(stderr, "credflow-admin notify: bad flags '%s'\n", v.c_str());
        return false;
      }
      r.dwFlags |= n;
    }
    else if (a == "--timeout") {
      if (!value(v) || !ParseNumber(v, r.nTimeout) || r.nTimeout == 0 || r.nTimeout > 86400) {
        std::fprintf(stderr, "credflow-admin notify: bad timeout '%s'\n", v.c_str());
        return false;
      }
    }
    else if (a == "--connect-timeout") {
      if (!value(v) || !ParseNumber(v, r.nConnectTimeout) || r.nConnectTimeout == 0 || r.nConnectTimeout > 86400) {
        std::fprintf(stderr, "credflow-admin notify: bad connect timeout '%s'\n", v.c_str());
        return false;
      }
    }
    else if (a == "--password") {
      std::fprintf(stderr, "credflow-admin notify: a password is not taken from the command line; "
                           "give it on standard input or at the prompt\n");
      return false;
    }
    else {
      std::fprintf(stderr, "credflow-admin notify: unknown option '%s'\n", a.c_str());
      return false;
    }
  }
  if (!r.bHaveUser || !r.bHaveSystem) {
    std::fprintf(stderr, "credflow-admin notify: --user and --system are required\n");
    return false;
  }
  for (const std::string* p : {&r.strUser, &r.strSystem, &r.strTimestamp, &r.strHostName, &r.strHostType, &r.strHostUser}) {
    if (!IsOneLine(*p)) {
      std::fprintf(stderr, "credflow-admin notify: a field value may not hold a line break\n");
      return false;
    }
  }
  if (r.bTls && r.strCA.empty()) {
    std::fprintf(stderr, "credflow-admin notify: --tls needs --ca, the CA that signed the controllers' certificates\n");
    return false;
  }
  if (!r.bTls && (!r.strCA.empty() || !r.strCert.empty() || !r.strKey.empty())) {
    std::fprintf(stderr, "credflow-admin notify: --ca, --cert and --key go with --tls\n");
    return false;
  }
  if (!r.bHaveTimestamp) r.strTimestamp = LocalTimestamp();
  if (!r.bHaveHostName) r.strHostName = DefaultHostName();
  if (!r.bHaveHostUser) r.strHostUser = ToUtf8(GetProcessUserName());
  return true;
}

// Checks that a value can be sent: FALSE (after a message that names the
// option, and shows the value unless it is the password) when Windows-1252
// cannot hold it.
bool CheckField(const char* pszOption, const std::string& strValue, bool bSecret = false) {
  std::string strAnsi;
  if (Utf8ToPacketText(strValue, strAnsi)) {
    SecureZero(strAnsi.data(), strAnsi.size());
    return true;
  }
  if (bSecret)
    std::fprintf(stderr, "credflow-admin notify: the password holds a character that Windows-1252 cannot hold; "
                         "it is not sent\n");
  else
    std::fprintf(stderr, "credflow-admin notify: %s '%s' holds a character that Windows-1252 cannot hold\n",
                 pszOption, strValue.c_str());
  return false;
}

}  // namespace

int RunNotify(const AdminArgs& args) {
  for (const std::string& a : args) {
    if (a == "--help" || a == "-?") {
      Usage();
      return 0;
    }
  }
  Request r;
  if (!ParseArgs(args, r)) {
    Usage();
    return kExitNoReply;
  }
  std::vector<CControllerAddress> controllers;
  CString strListError;
  const std::string strList = r.strControllers.empty() ? r.strHost : r.strControllers;
  if (!ParseControllerList(FromUtf8(strList), static_cast<WORD>(r.nPort), controllers, strListError)) {
    std::fprintf(stderr, "credflow-admin notify: %s\n", ToUtf8(strListError).c_str());
    return kExitNoReply;
  }

  std::string strPassword;
  if (r.bPassword && !ReadSecretLine("Password: ", strPassword) && !IsStdinTerminal()) {
    // Empty standard input: an empty password.
    strPassword.clear();
  }
  const bool bFields = CheckField("--user", r.strUser) && CheckField("--system", r.strSystem) &&
                       (!r.bPassword || CheckField("", strPassword, true)) &&
                       CheckField("--timestamp", r.strTimestamp) && CheckField("--host-name", r.strHostName) &&
                       CheckField("--host-type", r.strHostType) && CheckField("--host-user", r.strHostUser);
  CNotifyRequest request;
  request.strUserName = FromUtf8(r.strUser);
  request.strSystem = FromUtf8(r.strSystem);
  request.bPassword = r.bPassword ? TRUE : FALSE;
  request.strPassword = FromUtf8(strPassword);
  SecureZero(strPassword.data(), strPassword.size());
  request.strTimestamp = FromUtf8(r.strTimestamp);
  request.strHostName = FromUtf8(r.strHostName);
  request.strHostType = FromUtf8(r.strHostType);
  request.strHostUser = FromUtf8(r.strHostUser);
  request.bChange = r.bChange ? TRUE : FALSE;
  request.dwFlags = static_cast<DWORD>(r.dwFlags);
  if (!bFields) return kExitNoReply;
  BYTE packet[PACKET_SIZE];
  CString strBuildError;
  if (!BuildRequestPacket(request, packet, strBuildError)) {
    std::fprintf(stderr, "credflow-admin notify: %s\n", ToUtf8(strBuildError).c_str());
    return kExitNoReply;
  }
  request.strPassword.Wipe();

  CClientTransport transport;
  transport.bTls = r.bTls ? TRUE : FALSE;
  transport.tls.strTrustedCA = FromUtf8(r.strCA);
  // A thumbprint of the machine store (Windows) names the certificate and
  // its key at once: given as --key alone, it stands for the certificate.
  const bool bThumbprintKey = r.strCert.empty() && r.strKey.size() == 40 &&
                              r.strKey.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  transport.tls.strCertificate = FromUtf8(bThumbprintKey ? r.strKey : r.strCert);
  transport.tls.strKey = bThumbprintKey ? CString() : FromUtf8(r.strKey);
  transport.dwConnectMs = static_cast<DWORD>(r.nConnectTimeout * 1000);
  transport.dwExchangeMs = static_cast<DWORD>(r.nTimeout * 1000);
  transport.strSourceAddress = FromUtf8(r.strSource);

  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 0), &wsa);
  CControllerClient client(std::move(controllers), std::move(transport));
  CNotifyReply reply;
  CStringArray astrFailures;
  const NotifyOutcome outcome = client.Send(packet, reply, astrFailures);
  SecureZero(packet, sizeof packet);
  for (const CString& strFailure : astrFailures)
    std::fprintf(stderr, "credflow-admin notify: %s\n", ToUtf8(strFailure).c_str());
  if (outcome == NotifyOutcome::kNoReply) return kExitNoReply;
  std::printf("%s: %s\n", outcome == NotifyOutcome::kAccepted ? "accepted" : "rejected", ToUtf8(reply.strText).c_str());
  return outcome == NotifyOutcome::kAccepted ? kExitAccepted : kExitRejected;
}
