// credflow-admin notify: sends one notification packet to a controller, as a
// password-filter client does, and prints the reply.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "listener/NotificationPacket.h"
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
               "  --timeout SECONDS     how long to wait for the reply (default 60)\n");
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
  std::string strSource;
  unsigned long nPort = 7260;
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
  if (!r.bHaveTimestamp) r.strTimestamp = LocalTimestamp();
  if (!r.bHaveHostName) r.strHostName = DefaultHostName();
  if (!r.bHaveHostUser) r.strHostUser = ToUtf8(GetProcessUserName());
  return true;
}

void AppendLine(std::string& body, const char* pszKey, const std::string& value) {
  body += pszKey;
  body += ' ';
  body += value;
  body += '\n';
}

// Appends one field, converted to Windows-1252; false (after a message that
// names the option, and shows the value unless it is the password) when it
// cannot be converted.
bool AppendField(std::string& body, const char* pszKey, const char* pszOption, const std::string& strValue,
                 bool bSecret = false) {
  std::string strAnsi;
  if (!Utf8ToPacketText(strValue, strAnsi)) {
    if (bSecret)
      std::fprintf(stderr, "credflow-admin notify: the password holds a character that Windows-1252 cannot hold; "
                           "it is not sent\n");
    else
      std::fprintf(stderr, "credflow-admin notify: %s '%s' holds a character that Windows-1252 cannot hold\n",
                   pszOption, strValue.c_str());
    return false;
  }
  AppendLine(body, pszKey, strAnsi);
  SecureZero(strAnsi.data(), strAnsi.size());
  return true;
}

bool SendAll(const SOCKET& s, const BYTE* p, size_t n) {
  while (n > 0) {
    int k = send(s, reinterpret_cast<const char*>(p), static_cast<int>(n), 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

CString SocketErrorText() {
  CString strText;
  GetSocketErrorText(WSAGetLastError(), strText);
  return strText;
}

int Fail(const char* pszWhat) {
  std::fprintf(stderr, "credflow-admin notify: %s: %d %s\n", pszWhat, WSAGetLastError(), ToUtf8(SocketErrorText()).c_str());
  return kExitNoReply;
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
  const DWORD dwAddress = inet_addr(r.strHost.c_str());
  if (dwAddress == INADDR_NONE) {
    std::fprintf(stderr, "credflow-admin notify: '%s' is not an IPv4 address\n", r.strHost.c_str());
    return kExitNoReply;
  }

  std::string strPassword;
  if (r.bPassword && !ReadSecretLine("Password: ", strPassword) && !IsStdinTerminal()) {
    // Empty standard input: an empty password.
    strPassword.clear();
  }

  std::string body;
  // Room for every field (a value in Windows-1252 is never longer than in
  // UTF-8), so that no copy of the password is left behind in storage a
  // growing string gives up.
  body.reserve(128 + r.strUser.size() + r.strSystem.size() + strPassword.size() + r.strTimestamp.size() +
               r.strHostName.size() + r.strHostType.size() + r.strHostUser.size());
  const bool bFields = AppendField(body, "@USERNAME", "--user", r.strUser) &&
                       AppendField(body, "@SYSTEM", "--system", r.strSystem) &&
                       (!r.bPassword || AppendField(body, "@PASSWORD", "", strPassword, true)) &&
                       AppendField(body, "@TIMESTAMP", "--timestamp", r.strTimestamp) &&
                       AppendField(body, "@HOSTNAME", "--host-name", r.strHostName) &&
                       AppendField(body, "@HOSTTYPE", "--host-type", r.strHostType) &&
                       AppendField(body, "@HOSTUSER", "--host-user", r.strHostUser);
  AppendLine(body, "@CHANGE", r.bChange ? "1" : "0");
  SecureZero(strPassword.data(), strPassword.size());
  if (!bFields) {
    SecureZero(body.data(), body.size());
    return kExitNoReply;
  }
  if (body.size() > PACKET_BODY_SIZE - 1) {
    SecureZero(body.data(), body.size());
    std::fprintf(stderr, "credflow-admin notify: the fields do not fit into one packet\n");
    return kExitNoReply;
  }

  SYSTEMTIME st;
  GetLocalTime(&st);
  BYTE packet[PACKET_SIZE];
  CNotificationPacket::Build(packet, body.data(), body.size(), static_cast<DWORD>(r.dwFlags),
                             static_cast<DWORD>(CTime::GetCurrentTime().GetTime()), st.wMilliseconds);
  SecureZero(body.data(), body.size());

  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 0), &wsa);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return Fail("socket");
  if (!r.strSource.empty()) {
    SOCKADDR_IN local{};
    local.sin_family = AF_INET;
    local.sin_addr.S_un.S_addr = inet_addr(r.strSource.c_str());
    if (local.sin_addr.S_un.S_addr == INADDR_NONE) {
      std::fprintf(stderr, "credflow-admin notify: '%s' is not an IPv4 address\n", r.strSource.c_str());
      return kExitNoReply;
    }
    if (bind(s, reinterpret_cast<const SOCKADDR*>(&local), sizeof local) != 0) return Fail("bind");
  }
  const DWORD dwTimeout = static_cast<DWORD>(r.nTimeout * 1000);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof dwTimeout);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof dwTimeout);
  SOCKADDR_IN peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.S_un.S_addr = dwAddress;
  peer.sin_port = htons(static_cast<WORD>(r.nPort));
  if (connect(s, reinterpret_cast<const SOCKADDR*>(&peer), sizeof peer) != 0) return Fail("connect");
  const bool bSent = SendAll(s, packet, sizeof packet);
  SecureZero(packet, sizeof packet);
  if (!bSent) return Fail("send");

  BYTE reply[PACKET_SIZE] = {};
  size_t nGot = 0;
  while (nGot < PACKET_SIZE) {
    int k = recv(s, reinterpret_cast<char*>(reply) + nGot, static_cast<int>(PACKET_SIZE - nGot), 0);
    if (k == 0) {
      std::fprintf(stderr, "credflow-admin notify: the controller closed the connection after %zu of %u bytes\n",
                   nGot, PACKET_SIZE);
      return kExitNoReply;
    }
    if (k < 0) return Fail("receive");
    nGot += static_cast<size_t>(k);
  }
  for (int i = 0; i < 4; ++i) {
    if (GetPacketWord(reply, PACKET_OFFSET_MAGIC + 4 * static_cast<size_t>(i)) != PACKET_MAGIC[i]) {
      std::fprintf(stderr, "credflow-admin notify: the reply's header is invalid\n");
      return kExitNoReply;
    }
  }
  CNotificationPacket answer(reply, FALSE);
  if (!answer.m_bValid) {
    std::fprintf(stderr, "credflow-admin notify: the reply's checksum does not match\n");
    return kExitNoReply;
  }
  const char* pText = reinterpret_cast<const char*>(reply + PACKET_OFFSET_BODY);
  const std::string strText = ToUtf8(FromAnsi(std::string_view(pText, strnlen(pText, PACKET_BODY_SIZE))));
  const DWORD dwReplyFlags = answer.GetFlags();
  if (dwReplyFlags == PACKET_REPLY_ACCEPTED) {
    std::printf("accepted: %s\n", strText.c_str());
    return kExitAccepted;
  }
  if (dwReplyFlags == PACKET_REPLY_REJECTED) {
    std::printf("rejected: %s\n", strText.c_str());
    return kExitRejected;
  }
  std::fprintf(stderr, "credflow-admin notify: the reply's flags %u are neither accepted nor rejected\n", dwReplyFlags);
  return kExitNoReply;
}
