// credflow-agent: the reference agent for UNIX hosts, and as
// credflow-agent.exe for Windows hosts. It answers the agent protocol of the
// controller on a TCP port and runs the scripts it receives with Perl (on
// Windows through the batch the controller sends with them). See HelpText for
// everything it does and how it is set up.
#include <atomic>
#include <cstdio>
#include <string>

#include "listener/AllowedClients.h"
#include "log/LogFile.h"
#include "platform/CString.h"
#include "platform/Console.h"
#include "platform/Error.h"
#include "platform/Module.h"
#include "platform/PrivateFile.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "tools/agent/AgentConfig.h"
#include "tools/agent/AgentConnection.h"
#include "tools/agent/AgentServer.h"
#include "UnitSandbox.h"

namespace {

constexpr const char16_t* kServiceName = u"KOR CredFlow Agent";

// The help text. Both systems' texts are built of the same parts, with each
// system's own parts between them.
constexpr const char* kHelpUsage =
    "\n"
    "Usage:\n"
    "  credflow-agent [--config FILE] [--foreground]   serve the controllers\n"
    "  credflow-agent -install                         install as a ";
constexpr const char* kHelpHandshake =
    "  credflow-agent -remove                          stop and remove the service\n"
    "  credflow-agent --help                           this text\n"
    "\n"
    "The agent listens on a TCP port (7261 by default) for the controller. On\n"
    "every connection the controller must first pass the handshake: each side\n"
    "enciphers the other's random challenge under the security keys it holds,\n"
    "and proves a common key without sending it.";
constexpr const char* kHelpConfiguration =
    "Configuration: credflow-agent.cfg beside the program, or FILE. One \"word\n"
    "value\" per line; \"#\" starts a comment line. An unknown word or a bad value\n"
    "stops the agent with a message naming the line. Relative paths are taken\n"
    "from the configuration file's folder.\n"
    "  port N            TCP port (default 7261; 0: any free port, logged)\n"
    "  address A         IPv4 address to listen on (default: all)\n"
    "  keyfile PATH      key file (default credflow-agent.keys): one key text per\n"
    "                    line, in the controller's slot order, \"#\" comment lines;\n"
    "                    the same texts as the controller's \"credflow-admin keys\".\n";
constexpr const char* kHelpPeers =
    "  allow LIST        controller addresses and networks served (\"10.1.2.3\",\n"
    "                    \"10.1.0.0/16\", \"*\"), separated by blanks or commas;\n"
    "                    several allow lines add up; none: loopback only\n"
    "  type N            type word reported (decimal or 0x hexadecimal)\n"
    "  timeout N         seconds a script may run (default 60)\n"
    "  idletimeout N     seconds within which the controller's next message must\n"
    "                    be whole (default 60)\n"
    "  handshaketimeout N  seconds from the connection to a finished handshake\n"
    "                    (default 10)";
constexpr const char* kHelpLimits =
    "  failedhandshakes N  handshakes one address may leave unfinished within a\n"
    "                    minute (default 30); each failed handshake is logged\n"
    "  maxperaddress N   connections of one address served at once (default 8)\n"
    "  binding WORD      require (default) or allow (a controller of the product\n"
    "                    family, which does not bind its sessions)\n"
    "  replywindow N     seconds the controller's time may be from this host's\n"
    "                    clock (default 600)\n";
constexpr const char* kHelpLog =
    "  logfile PATH      log file (appended to) besides the console\n"
    "  maxconnections N  connections served at once (default 16)\n";
constexpr const char* kHelpLabels =
    "  salt1, salt2      fingerprint salts (31 and 35 characters), and\n"
    "  agentlabel,       handshake labels (five characters each): the same as the\n"
    "  controllerlabel   controller's settings; the defaults are the controller's\n"
    "\n"
    "Log: one line per connection, request and outcome, on the console";
constexpr const char* kHelpExit =
    "\n"
    "Exit code: 0 after a stop, 1 when the agent could not start.\n";

#ifdef _WIN32
std::string HelpText() {
  return std::string("credflow-agent: the KOR CredFlow agent for Windows hosts.\n") + kHelpUsage +
         "Windows service\n" + kHelpHandshake +
         " Until the handshake has\n"
         "succeeded on a connection, every other request is refused and nothing\n"
         "runs; afterwards requests and replies travel enciphered under session keys\n"
         "bound to both challenges (mode 3); a controller that does not bind its\n"
         "sessions is refused unless \"binding allow\" is set. A request 16 whose\n"
         "controller time is not later than the last one taken from that controller\n"
         "and key, or too far from this host's clock, is refused as a replay.\n"
         "It answers:\n"
         "  22  its type word (Windows, 0x2, with Intel and Workstation or Server,\n"
         "      unless configured otherwise)\n"
         "  16  stores the script, the DOS batch that runs it and their file names\n"
         "      in a private working folder (an access list for the agent's account\n"
         "      alone); names holding \"/\", \"\\\", \":\" or \"..\" are refused, and so\n"
         "      is a script that changes a refused account (below)\n"
         "  15  runs the batch under the command interpreter (cmd.exe), at most the\n"
         "      time limit (a job object ends everything it started at the limit);\n"
         "      the batch runs the script with TarvoxPerl. It returns the batch's\n"
         "      output and error lines and the script's (Status 0 when it did not end\n"
         "      by itself with exit code 0); the files are deleted\n"
         "\n"
         "Before serving, the agent puts its own folder (credflow-setpw.exe, with\n"
         "which the sample scripts set passwords) and \"..\\KOR Perl\\bin\" in front\n"
         "of PATH, and the folder of the configured Perl before them.\n"
         "Scripts run with the agent's own rights: LocalSystem, where they change\n"
         "passwords. The handshake and the address check are what protect this host,\n"
         "so keep the key file private and the allow list short.\n"
         "\n" +
         kHelpConfiguration +
         "                    Its owner must be the agent's account and its access list\n"
         "                    must grant that account alone (and SYSTEM), or it is\n"
         "                    refused\n" +
         kHelpPeers + "\n" + kHelpLimits +
         "  workdir PATH      private working folder (default credflow-agent-work),\n"
         "                    made with an owner-only access list when missing,\n"
         "                    refused when its list grants anyone else anything or a\n"
         "                    folder on its path is a link or a junction; it is held\n"
         "                    open, so that it cannot be renamed or replaced\n"
         "  perl PATH         Perl interpreter (default TarvoxPerl, searched on PATH)\n" +
         kHelpLog +
         "  allowuser NAMES   accounts a script may change although a rule below\n"
         "                    refuses them; several allowuser lines add up\n"
         "  refuseuser NAMES  accounts refused (any case) unless allowuser names them,\n"
         "                    as are Administrator and the built-in administrator\n"
         "                    (relative identifier 500) under any name\n" +
         kHelpLabels +
         " and in\n"
         "the log file (give one for the service). Keys, session keys and script\n"
         "lines are never logged.\n"
         "\n"
         "Service: -install installs the service \"KOR CredFlow Agent\" for automatic\n"
         "start under LocalSystem; it runs this program with the configuration file\n"
         "beside it. Start and stop it with \"net start\" and \"net stop\"; in the\n"
         "foreground Ctrl+C stops it.\n" +
         kHelpExit;
}
#else
std::string HelpText() {
  return std::string("credflow-agent: the KOR CredFlow agent for UNIX hosts.\n") + kHelpUsage +
         "systemd service\n" + kHelpHandshake +
         " The agent's challenge comes\n"
         "from the system's random source and is new on every connection. Until the\n"
         "handshake has succeeded on a connection, every other request is refused\n"
         "and nothing runs; afterwards requests and replies travel enciphered under\n"
         "session keys derived from the matched keys (mode 3), and a request in any\n"
         "other mode is refused. The session keys are bound to both challenges of\n"
         "the handshake, so that no message of another connection deciphers; a\n"
         "controller that does not bind its sessions is refused unless \"binding\n"
         "allow\" is set. A request 16 whose file names carry a controller time that\n"
         "is not later than the last one taken from that controller and key, or\n"
         "further from this host's clock than the reply window, is refused as a\n"
         "replay. It answers:\n"
         "  22  its type word (UNIX with LINUX, 0x8004, unless configured otherwise)\n"
         "  16  stores the script and its file names in a private working folder\n"
         "      (folder 0700, files 0600); names holding \"/\" or \"..\" are refused\n"
         "  15  runs the stored script with Perl, at most the time limit, and returns\n"
         "      its output and error lines (Status 0 when it did not end by itself\n"
         "      with exit code 0); whatever the script started is ended with it, even\n"
         "      after setsid, and no file it writes grows past 16 MiB; the script's\n"
         "      files are deleted after the run, and at the connection's end whatever\n"
         "      is left of them\n"
         "\n"
         "Scripts run with the agent's own rights: root, where they change passwords.\n"
         "The handshake and the address check are what protect this host, so keep the\n"
         "key file private and the allow list short.\n"
         "\n" +
         kHelpConfiguration +
         "                    It must be mode 0600 (no access for group or others) and\n"
         "                    belong to the agent's account or root, or it is refused\n" +
         kHelpPeers + "; before it, a message may hold 16384 bytes\n" + kHelpLimits +
         "  workdir PATH      private working folder (default credflow-agent-work),\n"
         "                    made mode 0700 when missing, refused when others may\n"
         "                    enter it, or when a folder on its path belongs to\n"
         "                    another user or may be written by others (a sticky\n"
         "                    folder of root's such as /tmp excepted); it is opened\n"
         "                    once, and all later work in it goes through the open\n"
         "                    folder\n"
         "  perl PATH         Perl interpreter (default perl, searched on PATH)\n" +
         kHelpLog +
         "  minuid N          lowest uid a script may change (default 1000); root and\n"
         "                    accounts below it are refused before the script runs\n"
         "  allowuser NAMES   accounts changed whatever their uid (root included);\n"
         "                    several allowuser lines add up\n"
         "  refuseuser NAMES  further accounts refused unless allowuser names them\n" +
         kHelpLabels +
         " (the\n"
         "journal under systemd) and in the log file. Keys, session keys and script\n"
         "lines are never logged.\n"
         "\n"
         "Service: -install writes the unit kor-credflow-agent.service (into\n"
         "/etc/systemd/system, or CREDFLOW_UNIT_DIR), enabled for automatic start;\n"
         "it runs this program with the configuration file beside it. Under systemd\n"
         "the agent reports its state to it and stops on SIGTERM; in the foreground\n"
         "Ctrl+C or SIGTERM stop it.\n" +
         kHelpExit;
}
#endif

std::atomic<CAgentServer*> g_pServer{nullptr};
SERVICE_STATUS_HANDLE g_hStatus = nullptr;

void Say(const CString& strText) { GetMainLog().Write(u"%s %s", CTime::GetCurrentTime().Format(u"%Y-%m-%d %H:%M:%S"), strText); }

void StopServer() {
  if (CAgentServer* p = g_pServer.load()) p->Stop();
}

BOOL ConsoleHandler(DWORD /*dwCtrlType*/) {
  StopServer();
  return TRUE;
}

void ServiceHandler(DWORD dwControl) {
  if (dwControl == SERVICE_CONTROL_STOP || dwControl == SERVICE_CONTROL_SHUTDOWN) {
    ReportServiceState(g_hStatus, SERVICE_STOP_PENDING);
    StopServer();
  }
}

void ServiceMain(DWORD /*dwArgc*/, char16_t** /*lpszArgv*/) {
  g_hStatus = RegisterServiceCtrlHandlerW(kServiceName, &ServiceHandler);
  ReportServiceState(g_hStatus, SERVICE_RUNNING);
  if (CAgentServer* p = g_pServer.load()) p->Run();
  Say(u"credflow-agent stopped");
  ReportServiceState(g_hStatus, SERVICE_STOPPED);
}

CString ErrorText(DWORD dwCode) {
  CString s;
  if (!FormatSystemMessage(dwCode, s)) return FormatText(u"error %u", dwCode);
  s.TrimRight();
  return s;
}

int Install() {
  CServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    std::fprintf(stderr, "credflow-agent: cannot open the service manager: %s\n",
                 ToUtf8(ErrorText(GetLastError())).c_str());
    return 1;
  }
  const CString strProgram = GetModuleFileName();
#ifdef _WIN32
  CServiceHandle service(CreateServiceUnitW(manager.Get(), kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                                            SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                            strProgram, nullptr, nullptr, CServiceUnitExtras()));
  if (!service) {
    std::fprintf(stderr, "credflow-agent: the service was not installed: %s\n",
                 ToUtf8(ErrorText(GetLastError())).c_str());
    return 1;
  }
  std::printf("Service %s installed: running %s with %s\n", ToUtf8(CString(kServiceName)).c_str(),
              ToUtf8(strProgram).c_str(), ToUtf8(CAgentConfig::DefaultPath()).c_str());
  return 0;
#else
  // The package's sandbox, and the program's folder, which holds the
  // configuration, the key file, the working folder and the log unless the
  // configuration puts them elsewhere.
  CServiceUnitExtras extras;
  for (const char16_t* const* p = kAgentUnitSandbox; *p; ++p) extras.astrServiceLines.push_back(*p);
  const int nSlash = strProgram.ReverseFind(u'/');
  if (nSlash > 0) extras.astrWritablePaths.push_back(strProgram.Left(nSlash));
  CServiceHandle service(CreateServiceUnitW(manager.Get(), kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                                            SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                            strProgram, nullptr, nullptr, extras));
  if (!service) {
    std::fprintf(stderr, "credflow-agent: the service was not installed: %s\n",
                 ToUtf8(ErrorText(GetLastError())).c_str());
    return 1;
  }
  std::printf("Service %s installed: unit %s in %s, running %s with %s\n", ToUtf8(CString(kServiceName)).c_str(),
              ToUtf8(ServiceUnitName(kServiceName)).c_str(), ToUtf8(ServiceUnitDirectory()).c_str(),
              ToUtf8(strProgram).c_str(), ToUtf8(CAgentConfig::DefaultPath()).c_str());
  return 0;
#endif
}

int Remove() {
  CServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    std::fprintf(stderr, "credflow-agent: cannot open the service manager: %s\n",
                 ToUtf8(ErrorText(GetLastError())).c_str());
    return 1;
  }
  CServiceHandle service(OpenServiceW(manager.Get(), kServiceName, SERVICE_ALL_ACCESS));
  if (!service) {
    std::fprintf(stderr, "credflow-agent: %s\n", ToUtf8(ErrorText(GetLastError())).c_str());
    return 1;
  }
  SERVICE_STATUS status;
  ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
  if (!DeleteService(service.Get())) {
    std::fprintf(stderr, "credflow-agent: the service was not removed: %s\n",
                 ToUtf8(ErrorText(GetLastError())).c_str());
    return 1;
  }
  std::printf("Service %s removed\n", ToUtf8(CString(kServiceName)).c_str());
  return 0;
}

int Fail(const CString& strText) {
  std::fprintf(stderr, "credflow-agent: %s\n", ToUtf8(strText).c_str());
  return 1;
}

bool IsWord(const std::string& arg, const char* pszName) {
  return arg == std::string("-") + pszName || arg == std::string("--") + pszName ||
         arg == std::string("/") + pszName;
}

}  // namespace

int main(int argc, char** argv) {
  UseUtf8Console();
  // A console pipe that closes (| head) must not end the agent.
  IgnoreBrokenPipeSignal();
  const CStringArray astrArgs = GetProgramArguments(argc, argv);
  const size_t nArgs = astrArgs.size();
  CString strConfig;
  bool bForeground = false;
  for (size_t i = 1; i < nArgs; ++i) {
    const std::string arg = ToUtf8(astrArgs[i]);
    if (IsWord(arg, "help") || IsWord(arg, "h") || IsWord(arg, "?")) {
      std::fputs(HelpText().c_str(), stdout);
      return 0;
    }
    if (IsWord(arg, "install") || IsWord(arg, "remove")) {
      if (nArgs != 2) return Fail(u"-install and -remove take no other arguments: the service uses the configuration "
                                 u"file beside the program");
      return IsWord(arg, "install") ? Install() : Remove();
    }
    if (IsWord(arg, "config") && i + 1 < nArgs) {
      strConfig = astrArgs[++i];
    } else if (IsWord(arg, "foreground")) {
      bForeground = true;
    } else {
      return Fail(FormatText(u"unknown argument \"%s\"; see credflow-agent --help", FromUtf8(arg)));
    }
  }

  const bool bDefaultConfig = strConfig.IsEmpty();
  if (bDefaultConfig) strConfig = CAgentConfig::DefaultPath();
  const CString strConfigFolder = FolderOfPath(strConfig);
  CAgentConfig config(strConfigFolder.IsEmpty() ? GetCurrentDirectory() : strConfigFolder);
  CStringArray astrErrors;
  bool bFound = false;
  if (!config.ReadFile(strConfig, !bDefaultConfig, bFound, astrErrors)) {
    for (const CString& s : astrErrors) std::fprintf(stderr, "credflow-agent: %s: %s\n", ToUtf8(strConfig).c_str(), ToUtf8(s).c_str());
    return 1;
  }

  CLogFile& log = GetMainLog();
  if (!config.m_strLogFile.IsEmpty()) {
    const CString strFolderPart = FolderOfPath(config.m_strLogFile);
    const CString strFolder = strFolderPart.IsEmpty() ? CString(u".") : strFolderPart;
    const CString strName =
        strFolderPart.IsEmpty() ? config.m_strLogFile : config.m_strLogFile.Mid(strFolderPart.GetLength() + 1);
    if (!log.OpenInFolder(strFolder, TRUE, TRUE, TRUE, strName, strName, CString()))
      return Fail(FormatText(u"cannot open the log file %s", config.m_strLogFile));
  } else {
    log.SetConsole(TRUE);
  }

  CAllowedClients allowed(config.m_strAllow);
  if (!allowed.GetBadEntries().empty()) {
    for (const CString& s : allowed.GetBadEntries())
      std::fprintf(stderr, "credflow-agent: allow: \"%s\" is neither an address nor a network\n", ToUtf8(s).c_str());
    return 1;
  }
  {
    CKeyTexts keys;
    CString strError;
    if (!ReadKeyFile(config.m_strKeyFile, keys, strError)) return Fail(strError);
  }
  CString strError;
  if (!EnsurePrivateDirectory(config.m_strWorkDir, strError)) return Fail(FormatText(u"workdir: %s", strError));
  CAgentSetup setup;
  // The working folder is opened once, every component of its path checked;
  // all later work in it goes through the open folder.
  const CFolderHandle* pWork = setup.pShared->WorkFolder(config.m_strWorkDir, strError);
  if (!pWork) return Fail(FormatText(u"workdir: %s", strError));
  // Folders of connections a crash ended may still hold scripts.
  for (const CString& s : pWork->ListSubfolders(u"session-")) pWork->RemoveSubfolder(s);

  setup.strKeyFile = config.m_strKeyFile;
  setup.dwType = config.m_dwType;
  setup.dwScriptTimeoutMs = config.m_dwTimeoutSeconds * 1000;
  setup.dwIdleTimeoutMs = config.m_dwIdleSeconds * 1000;
  setup.dwHandshakeTimeoutMs = config.m_dwHandshakeSeconds * 1000;
  setup.dwFailedHandshakes = config.m_dwFailedHandshakes;
  setup.dwFreshnessWindowMs = config.m_dwReplayWindowSeconds * 1000;
  setup.bRequireBinding = config.m_bRequireBinding;
#ifndef _WIN32
  // On Windows the job object every run starts in ends its whole tree.
  setup.bGuardTree = true;
#endif
  setup.strWorkDir = config.m_strWorkDir;
  setup.accounts = config.m_accounts;
  config.m_accounts.Publish();
  setup.salts = config.m_salts;
  setup.labels = config.m_labels;
#ifdef _WIN32
  // The batch runs "TarvoxPerl", and the sample scripts credflow-setpw:
  // the agent's own folder and the product's Perl folder (the controller's
  // kPerlFolder) come first on PATH.
  {
    CString strPath;
    GetEnv(u"PATH", strPath);
    const CString strModule = FolderOfPath(GetModuleFileName());
    const CString strPerlFolder = JoinPath(FolderOfPath(strModule), NativePath(u"KOR Perl/bin"));
    SetEnv(u"PATH", strModule + kPathListSeparator + strPerlFolder + kPathListSeparator + strPath);
  }
#endif
  if (!SearchPath(config.m_strPerl, setup.strPerl))
    return Fail(FormatText(u"perl: %s was not found", config.m_strPerl));
#ifdef _WIN32
  {
    CString strPath;
    GetEnv(u"PATH", strPath);
    SetEnv(u"PATH", FolderOfPath(setup.strPerl) + kPathListSeparator + strPath);
  }
#endif

  CAgentServer server(setup, allowed, config.m_nMaxConnections, config.m_nMaxPerAddress);
  if (!server.Listen(config.m_dwAddress, config.m_nPort, strError)) return Fail(strError);
  g_pServer.store(&server);
  if (bFound) {
    Say(FormatText(u"credflow-agent: configuration %s", strConfig));
  } else {
    Say(FormatText(u"credflow-agent: no configuration file %s; the defaults stand", strConfig));
  }
  Say(FormatText(u"credflow-agent listening on port %d, type 0x%08X, key file %s, working folder %s",
                 server.GetPort(), setup.dwType, setup.strKeyFile, setup.strWorkDir));

  if (!bForeground) {
    const SERVICE_TABLE_ENTRYW table[] = {{const_cast<char16_t*>(kServiceName), &ServiceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) {
      g_pServer.store(nullptr);
      return 0;
    }
    // Not started by systemd: the agent runs in the foreground.
  }
  SetConsoleCtrlHandler(&ConsoleHandler, TRUE);
  server.Run();
  g_pServer.store(nullptr);
  Say(u"credflow-agent stopped");
  return 0;
}
