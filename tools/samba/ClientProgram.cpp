#include "tools/samba/ClientProgram.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/AppendFile.h"
#include "platform/AtomicFile.h"
#include "platform/Module.h"
#include "platform/Text.h"
#include "platform/SystemInfo.h"
#include "platform/Time.h"
#include "support/TextHelpers.h"

namespace {

struct CClientLogState {
  std::mutex lock;
  std::string strProgram;
  CAppendFile file;
  CString strPath;
  bool bConsole = true;
};

CClientLogState& LogState() {
  static CClientLogState state;
  return state;
}

}  // namespace

int ReadClientArguments(const char* pszProgram, const char* pszHelp, int argc, char** argv, CString& strConfig,
                        bool* pbForeground) {
  const CStringArray astrArgs = GetProgramArguments(argc, argv);
  for (size_t i = 1; i < astrArgs.size(); ++i) {
    const std::string arg = ToUtf8(astrArgs[i]);
    if (arg == "--help" || arg == "-h") {
      std::fputs(pszHelp, stdout);
      return 0;
    }
    if (arg == "--config" && i + 1 < astrArgs.size()) {
      strConfig = astrArgs[++i];
    } else if (arg == "--foreground" && pbForeground) {
      *pbForeground = true;
    } else {
      std::fprintf(stderr, "%s: unknown argument \"%s\"; see --help\n", pszProgram, arg.c_str());
      return 1;
    }
  }
  return -1;
}

BOOL LoadClientConfig(const char* pszProgram, const CString& strPath, CClientConfig& config) {
  const CString strFile = strPath.IsEmpty() ? CString(CClientConfigFile::kDefaultPath) : strPath;
  CStringArray astrErrors;
  if (CClientConfigFile::Read(strFile, config, astrErrors)) return TRUE;
  for (const CString& s : astrErrors)
    std::fprintf(stderr, "%s: %s: %s\n", pszProgram, ToUtf8(strFile).c_str(), ToUtf8(s).c_str());
  return FALSE;
}

BOOL OpenClientLog(const char* pszProgram, const CClientConfig& config, bool bConsole, CString& strError) {
  CClientLogState& s = LogState();
  std::lock_guard<std::mutex> guard(s.lock);
  s.strProgram = pszProgram;
  s.bConsole = bConsole;
  s.strPath = config.m_strLogFile;
  return s.strPath.IsEmpty() || s.file.Open(s.strPath, strError);
}

void ClientLog(const CString& strText) {
  CClientLogState& s = LogState();
  std::lock_guard<std::mutex> guard(s.lock);
  const std::string line = ToUtf8(CTime::GetCurrentTime().Format(u"%Y-%m-%d %H:%M:%S")) + " " + s.strProgram + "[" +
                           std::to_string(::getpid()) + "]: " + ToUtf8(strText) + "\n";
  if (s.file.IsOpen()) {
    // logrotate moves the file away: the next line goes to the new one.
    CString strError;
    if (s.file.IsReplaced()) s.file.Reopen(strError);
    s.file.Append(line);
  }
  if (s.bConsole) std::fputs(line.c_str(), stderr);
}

BOOL RunAsQueueOwner(const CClientConfig& config, CString& strError) {
  if (config.m_strQueue.IsEmpty() || ::geteuid() != 0) return TRUE;
  const int nSlash = config.m_strQueue.ReverseFind(u'/');
  const std::string folder = nSlash > 0 ? ToUtf8(config.m_strQueue.Left(nSlash)) : std::string(nSlash == 0 ? "/" : ".");
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    strError = FromUtf8("the queue's folder " + folder + " cannot be looked at");
    return FALSE;
  }
  if (st.st_uid == 0) return TRUE;
  // The group first, while the process may still change it; no
  // supplementary groups of root's are kept.
  if (::setgroups(0, nullptr) != 0 || ::setgid(st.st_gid) != 0 || ::setuid(st.st_uid) != 0 || ::setuid(0) == 0) {
    strError = FromUtf8("the account of " + folder + " (uid " + std::to_string(st.st_uid) + ") cannot be taken on");
    return FALSE;
  }
  return TRUE;
}

CString GetDomainName(const CClientConfig& config, const CString& strSambaConfig) {
  if (!config.m_strDomain.IsEmpty()) return CString(config.m_strDomain).MakeUpper();
  std::string bytes;
  CString strError;
  if (ReadWholeFile(strSambaConfig, 1 << 20, bytes, strError) != 1) return CString();
  // "workgroup = NAME" in the [global] section (or before any section).
  bool bGlobal = true;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(pos, end - pos);
    pos = end + 1;
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    if (line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      bGlobal = line == "[global]";
      continue;
    }
    const size_t nEquals = line.find('=');
    if (!bGlobal || nEquals == std::string::npos) continue;
    std::string key = line.substr(0, nEquals);
    key = key.substr(0, key.find_last_not_of(" \t") + 1);
    for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (key != "workgroup") continue;
    const size_t v = line.find_first_not_of(" \t", nEquals + 1);
    return v == std::string::npos ? CString() : FromUtf8(line.substr(v)).MakeUpper();
  }
  return CString();
}

BOOL GetControllers(const CClientConfig& config, std::vector<CControllerAddress>& controllers, CString& strError) {
  if (config.m_astrControllers.empty()) {
    strError = u"the configuration names no controller";
    return FALSE;
  }
  if (config.UsesTls() && (config.m_strTlsKey.IsEmpty() || config.m_strTlsCA.IsEmpty())) {
    strError = u"tls-cert needs tls-key and tls-ca beside it";
    return FALSE;
  }
  return ParseControllerList(JoinLines(config.m_astrControllers, u" "), kDefaultControllerPort, controllers, strError);
}

CClientTransport GetTransport(const CClientConfig& config) {
  CClientTransport transport;
  transport.bTls = config.UsesTls() ? TRUE : FALSE;
  transport.tls.strCertificate = config.m_strTlsCert;
  transport.tls.strKey = config.m_strTlsKey;
  transport.tls.strTrustedCA = config.m_strTlsCA;
  transport.dwConnectMs = config.m_dwTimeoutSeconds * 1000;
  transport.dwExchangeMs = config.m_dwTimeoutSeconds * 1000;
  return transport;
}

void PrepareRequest(CNotifyRequest& request, const CString& strAccount, const CString& strDomain, std::int64_t nTime) {
  request.strUserName = strAccount;
  request.strSystem = strDomain;
  request.strTimestamp = CTime(static_cast<std::time_t>(nTime)).Format(u"%Y-%m-%d %H:%M:%S");
  request.strHostName = GetLocalHostName();
  request.strHostType = u"Samba DC";
}

NotifyOutcome SendRequest(CControllerClient& client, const CNotifyRequest& request, CNotifyReply& reply,
                          CStringArray& astrFailures, CString& strError) {
  BYTE packet[PACKET_SIZE];
  if (!BuildRequestPacket(request, packet, strError)) {
    SecureZero(packet, sizeof packet);
    return NotifyOutcome::kNoReply;
  }
  const NotifyOutcome outcome = client.Send(packet, reply, astrFailures);
  SecureZero(packet, sizeof packet);
  return outcome;
}
