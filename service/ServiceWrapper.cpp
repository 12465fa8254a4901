#include "service/ServiceWrapper.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "log/LogFile.h"
#include "platform/Console.h"
#include "platform/Error.h"
#include "platform/Module.h"
#include "platform/Terminal.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace {

// The process-wide instance, set by the constructor and cleared by the
// destructor; the control handlers reach the service through it.
std::atomic<CServiceWrapper*> g_pInstance{nullptr};

// The status handle of the registered control handler.
std::atomic<SERVICE_STATUS_HANDLE> g_hServiceStatus{nullptr};

// The dispatch table: one service, its name in a buffer of 512 characters.
char16_t g_szServiceName[512];
SERVICE_TABLE_ENTRYW g_dispatchTable[] = {{g_szServiceName, &CServiceWrapper::ServiceMain}, {nullptr, nullptr}};

constexpr LPCTSTR kBuildDate = u"Feb 26 2019";
constexpr LPCTSTR kBuildTime = u"18:43:14";
constexpr LPCTSTR kPasswordMask = u"########";

// The longest system message kept, as the system's message buffer holds it.
constexpr int kMaxSystemMessage = 1023;

// A service takes a stopped service this long (in one-second polls) to
// leave stop pending before Remove gives up waiting; systemd's own stop
// time-out is as long.
constexpr int kMaxStopPolls = 90;

CLogFile& Log() { return GetMainLog(); }

// The arguments TakeCommandLine took, for the constructor.
CStringArray g_astrTakenArgs;
bool g_bTaken = false;

void WipeAll(CStringArray& arr) {
  for (CString& s : arr) s.Wipe();
  arr.clear();
}

// The words of a command line: split at blanks, white space around each
// removed; quotes have no special meaning. The list is sized once, so that
// no word (the password among them) is left behind in storage a growing list
// gives up.
CStringArray SplitWords(const CString& strCommandLine) {
  CStringArray words;
  size_t nMaxWords = 1;
  for (char16_t ch : strCommandLine.Str()) nMaxWords += ch == u' ' ? 1 : 0;
  words.reserve(nMaxWords);
  CString strRest = strCommandLine;
  strRest.Trim();
  while (!strRest.IsEmpty()) {
    int nBlank = strRest.Find(u' ');
    if (nBlank < 0) {
      words.push_back(strRest);
      break;
    }
    words.push_back(strRest.Left(nBlank));
    CString strNext = strRest.Mid(nBlank + 1);
    strRest.Wipe();
    strRest = strNext;
    strNext.Wipe();
    strRest.TrimLeft();
  }
  strRest.Wipe();
  return words;
}

CString JoinArguments(const CStringArray& astrArgs) {
  CString strLine;
  size_t nLength = 0;
  for (const CString& s : astrArgs) nLength += static_cast<size_t>(s.GetLength()) + 1;
  strLine.Str().reserve(nLength);
  for (size_t i = 0; i < astrArgs.size(); ++i) {
    if (i > 0) strLine += u' ';
    strLine += astrArgs[i];
  }
  return strLine;
}

// For each word of the joined arguments, the argument it came from; empty
// when the words do not match up (white space of unusual kinds).
std::vector<size_t> WordSources(const CStringArray& astrArgs, size_t nWords) {
  std::vector<size_t> sources;
  for (size_t i = 0; i < astrArgs.size(); ++i) {
    CStringArray words = SplitWords(astrArgs[i]);
    sources.insert(sources.end(), words.size(), i);
    WipeAll(words);
  }
  if (sources.size() != nWords) sources.clear();
  return sources;
}

// The index of the "-install" word: the first one, as only it consumes the
// words after it.
int FindInstallWord(const CStringArray& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const CString& w = words[i];
    if (!w.IsEmpty() && (w[0] == u'-' || w[0] == u'/') && w.Mid(1).CompareNoCase(u"install") == 0)
      return static_cast<int>(i);
  }
  return -1;
}

// Hides the argument that holds the password of "-install" (the third word
// after it); every argument after the program's path when the words do not
// match the arguments up.
void HideInstallPassword(const CStringArray& astrArgs, const CStringArray& words) {
  const int nInstall = FindInstallWord(words);
  if (nInstall < 0 || static_cast<size_t>(nInstall) + 3 >= words.size()) return;
  std::vector<size_t> sources = WordSources(astrArgs, words.size());
  if (!sources.empty()) {
    HideCommandLineArgument(sources[static_cast<size_t>(nInstall) + 3]);
    return;
  }
  for (size_t i = 1; i < astrArgs.size(); ++i) HideCommandLineArgument(i);
}

}  // namespace

void CServiceWrapper::TakeCommandLine() {
  WipeAll(g_astrTakenArgs);
  g_astrTakenArgs = GetCommandLineArguments();
  g_bTaken = true;
  CString strLine = JoinArguments(g_astrTakenArgs);
  CStringArray words = SplitWords(strLine);
  strLine.Wipe();
  HideInstallPassword(g_astrTakenArgs, words);
  WipeAll(words);
}

CServiceWrapper::CServiceWrapper(const CString& strServiceName, const CString& strDisplayName,
                                 const CString& strDescription, const CString& strNotice)
    : m_hStopEvent(false, false),
      m_strNotice(strNotice),
      m_strDisplayName(strDisplayName),
      m_strDescription(strDescription),
      m_strServiceName(strServiceName) {
  m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_pInstance = this;

  const int nCopy = std::min(strServiceName.GetLength(), static_cast<int>(std::size(g_szServiceName)) - 1);
  std::copy_n(strServiceName.GetString(), nCopy, g_szServiceName);
  g_szServiceName[nCopy] = 0;

  m_strExecutable = GetModuleFileName();
  if (m_strExecutable.IsEmpty()) {
    DWORD dwCode = GetLastError();
    WriteErrorBlock(u"Error Creating Service", dwCode ? dwCode : ERROR_FILE_NOT_FOUND);
  }
  CStringArray astrArgs;
  if (g_bTaken) {
    astrArgs.swap(g_astrTakenArgs);
    g_bTaken = false;
  } else {
    astrArgs = GetCommandLineArguments();
  }
  ParseArguments(astrArgs);
  // The password of "-install" is not left for other users to read in the
  // process list (TakeCommandLine hid it already when the entry called it).
  if (HasPassword()) {
    CStringArray words = SplitWords(JoinArguments(astrArgs));
    HideInstallPassword(astrArgs, words);
    WipeAll(words);
  }
  WipeAll(astrArgs);
}

void CServiceWrapper::ParseArguments(const CStringArray& astrArgs) {
  CString strLine = JoinArguments(astrArgs);
  ParseCommandLine(strLine);
  strLine.Wipe();
  if (m_nInstallArg < 0) return;
  const size_t nAccount = static_cast<size_t>(m_nInstallArg) + 2;
  if (nAccount >= m_astrArgs.size()) return;
  std::vector<size_t> sources = WordSources(astrArgs, m_astrArgs.size());
  if (sources.empty()) return;
  const size_t nSource = sources[nAccount];
  m_bAccountSplit = std::count(sources.begin(), sources.end(), nSource) > 1;
}

CServiceWrapper::~CServiceWrapper() {
  // The console handler goes first: once it is removed no console thread
  // can be inside ConsoleCtrlHandler on this object.
  if (m_bConsoleHandler) SetConsoleCtrlHandler(&CServiceWrapper::ConsoleCtrlHandler, FALSE);
  CServiceWrapper* pSelf = this;
  g_pInstance.compare_exchange_strong(pSelf, nullptr);
  WipePassword();
}

void CServiceWrapper::WipePassword() {
  m_strPassword.Wipe();
  if (m_nPasswordArg >= 0 && m_nPasswordArg < static_cast<int>(m_astrArgs.size()))
    m_astrArgs[static_cast<size_t>(m_nPasswordArg)].Wipe();
  m_nPasswordArg = -1;
}

void CServiceWrapper::ParseCommandLine(const CString& strCommandLine) {
  WipePassword();
  WipeAll(m_astrArgs);
  m_bConsoleMode = m_bHelp = m_bInstall = m_bRemove = FALSE;
  m_nStartType = SERVICE_DEMAND_START;
  m_strUserName.Empty();
  m_nInstallArg = -1;
  m_bAccountSplit = FALSE;

  m_astrArgs = SplitWords(strCommandLine);

  const size_t nWords = m_astrArgs.size();
  for (size_t i = 0; i < nWords; ++i) {
    const CString& strWord = m_astrArgs[i];
    Log().Trace(1, u"Argument [%u] = %s", i, strWord);
    if (strWord.IsEmpty() || (strWord[0] != u'-' && strWord[0] != u'/')) continue;
    CString strOption = strWord.Mid(1);
    if (strOption.CompareNoCase(u"?") == 0 || strOption.CompareNoCase(u"h") == 0) {
      m_bHelp = TRUE;
    } else if (strOption.CompareNoCase(u"debug") == 0) {
      Log().Trace(1, u"Argument set to Debug Mode");
      m_bConsoleMode = TRUE;
    } else if (strOption.CompareNoCase(u"install") == 0) {
      // The three words after it are the start mode, the account and its
      // password, consumed whether present or not, never taken as options
      // and not traced (the password is among them).
      m_bInstall = TRUE;
      if (m_nInstallArg < 0) m_nInstallArg = static_cast<int>(i);
      if (i + 1 < nWords && m_astrArgs[i + 1].CompareNoCase(u"auto") == 0) m_nStartType = SERVICE_AUTO_START;
      if (i + 2 < nWords) m_strUserName = m_astrArgs[i + 2];
      if (i + 3 < nWords) {
        m_strPassword = m_astrArgs[i + 3];
        m_nPasswordArg = static_cast<int>(i + 3);
      }
      i += 3;
    } else if (strOption.CompareNoCase(u"remove") == 0) {
      m_bRemove = TRUE;
    }
  }
}

CServiceWrapper::Mode CServiceWrapper::GetMode() const {
  if (m_bHelp) return Mode::kUsage;
  if (m_bInstall) return Mode::kInstall;
  if (m_bRemove) return Mode::kRemove;
  if (m_bConsoleMode) return Mode::kConsole;
  return Mode::kService;
}

BOOL CServiceWrapper::Start() {
  Log().Trace(1, u"Start()");
  switch (GetMode()) {
    case Mode::kUsage:
      ShowUsage();
      break;
    case Mode::kInstall:
      return Install();
    case Mode::kRemove:
      return Remove();
    case Mode::kConsole:
      RunOnConsole();
      break;
    case Mode::kService:
      StartDispatcher();
      break;
  }
  return GetStartFailure().IsEmpty();
}

CStringArray CServiceWrapper::UsageLines() {
  return {u"-install <Auto/Manual> <username> <password> to install the service",
          u"-remove                                      to remove the service",
          u"-debug                                       to run on console (debug)",
          u"-?                                           displays this message"};
}

void CServiceWrapper::ShowUsage() {
  Log().Write(u"Command line");
  Log().Write(u"============");
  for (const CString& s : UsageLines()) Log().Write(u"%s", s);
}

void CServiceWrapper::WriteErrorBlock(const CString& strTitle, DWORD dwCode) {
  Log().Write(u"%s", strTitle);
  Log().Write(u"%s", CString(u'=', strTitle.GetLength()));
  Log().Write(u"Status code ...: %u", dwCode);
  Log().Write(u"Status text ...: %s", FormatSystemError(dwCode));
  Log().Write(u"");
}

void CServiceWrapper::WriteManagerErrorBlock(const CString& strTitle, DWORD dwCode) {
  const CServiceManagerStep step = GetLastServiceManagerStep();
  Log().Write(u"%s", strTitle);
  Log().Write(u"%s", CString(u'=', strTitle.GetLength()));
  Log().Write(u"Status code ...: %u", dwCode);
  Log().Write(u"Status text ...: %s", FormatSystemError(dwCode));
  if (!step.strCommand.IsEmpty()) {
    Log().Write(u"Command .......: %s", step.strCommand);
    Log().Write(u"Exit status ...: %d", step.nExitStatus);
    for (const CString& s : step.astrOutput) Log().Write(u"Output ........: %s", s);
  }
  Log().Write(u"");
}

BOOL CServiceWrapper::Install() {
  Log().Open(TRUE, FALSE, FALSE, u"", u"", u"");

  CServiceHandle hManager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!hManager) {
    WriteErrorBlock(u"Error Opening The Service Control Manager", GetLastError());
    WipePassword();
    return FALSE;
  }

  Log().Trace(1, u"Installing Service");
  Log().Trace(1, u"  Service name = %s", m_strServiceName);
  Log().Trace(1, u"  Display name = %s", m_strDisplayName);
  Log().Trace(1, u"  Start mode   = %s", m_nStartType == SERVICE_DEMAND_START ? u"Demand" : u"Auto");
  Log().Trace(1, u"  Executable   = %s", m_strExecutable);
  Log().Trace(1, u"  Username     = %s", m_strUserName);
  Log().Trace(1, u"  Password     = %s", kPasswordMask);
  Log().Trace(1, u"");

  // The password of an account, when the command line gives "-" or none:
  // read from standard input, or typed at the terminal without echo, so
  // that it never stands in the process list.
  if (!m_strUserName.IsEmpty() && (m_strPassword.IsEmpty() || m_strPassword == u"-")) ReadPassword();

  // An account given in one argument with a blank in it ("a b") is no
  // account name; its first word alone must not become the service's user.
  if (m_bAccountSplit) {
    WipePassword();
    WriteErrorBlock(u"Error Creating Service", ERROR_INVALID_SERVICE_ACCOUNT);
    return FALSE;
  }
  CServiceHandle hService(CreateServiceUnitW(hManager.Get(), m_strServiceName, m_strDisplayName, SERVICE_ALL_ACCESS,
                                             SERVICE_WIN32_OWN_PROCESS, m_nStartType, SERVICE_ERROR_NORMAL,
                                             m_strExecutable,
                                             m_strUserName.IsEmpty() ? nullptr : m_strUserName.GetString(),
                                             m_strPassword, GetUnitExtras()));
  const DWORD dwError = GetLastError();
  WipePassword();
  if (!hService) {
    WriteManagerErrorBlock(u"Error Creating Service", dwError);
    return FALSE;
  }
  hService.Close();
  Log().Write(u"Service Created");
  Log().Write(u"===============");
  Log().Write(u"Status name ....: %s", m_strServiceName);
  Log().Write(u"Display name ...: %s", m_strDisplayName);
  Log().Write(u"Executable .....: %s", m_strExecutable);
  Log().Write(u"Start mode .....: %s", m_nStartType == SERVICE_DEMAND_START ? u"Manual" : u"Automatic");
  Log().Write(u"");
  return TRUE;
}

void CServiceWrapper::ReadPassword() {
  std::string strLine;
  const std::string strPrompt = "Password of " + ToUtf8(m_strUserName) + ": ";
  m_strPassword.Wipe();
  if (ReadSecretLine(strPrompt.c_str(), strLine)) m_strPassword = FromUtf8(strLine);
  SecureZero(strLine.data(), strLine.size());
}

BOOL CServiceWrapper::Remove() {
  Log().Open(TRUE, FALSE, FALSE, u"", u"", u"");

  CServiceHandle hManager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!hManager) {
    WriteErrorBlock(u"Error Opening The Service Control Manager", GetLastError());
    return FALSE;
  }
  CServiceHandle hService(OpenServiceW(hManager.Get(), m_strServiceName, SERVICE_ALL_ACCESS));
  if (!hService) {
    WriteErrorBlock(u"Error Opening The Service Control Manager", GetLastError());
    return FALSE;
  }

  BOOL bOK = TRUE;
  Log().Trace(1, u"Stopping Service");
  SERVICE_STATUS status;
  if (ControlService(hService.Get(), SERVICE_CONTROL_STOP, &status)) {
    for (int nPoll = 0; nPoll < kMaxStopPolls; ++nPoll) {
      Sleep(1000);
      if (!QueryServiceStatus(hService.Get(), &status) || status.dwCurrentState != SERVICE_STOP_PENDING) break;
      Log().Trace(1, u"  .");
    }
    Log().Trace(1, status.dwCurrentState == SERVICE_STOPPED ? u"  Stopped." : u"  Failed to stop.");
  } else if (!GetLastServiceManagerStep().strCommand.IsEmpty()) {
    // systemd refused the stop (a service that was not running is no
    // failure). The service is removed all the same.
    WriteManagerErrorBlock(u"Error Stopping Service", GetLastError());
    bOK = FALSE;
  }

  if (DeleteService(hService.Get())) {
    Log().Trace(1, u"  Removed.");
  } else {
    const DWORD dwError = GetLastError();
    Log().Trace(1, u"  Failed to remove.");
    WriteManagerErrorBlock(u"Error Removing Service", dwError);
    bOK = FALSE;
  }
  Log().Trace(1, u"");
  return bOK;
}

void CServiceWrapper::RunOnConsole() {
  Log().Trace(1, u"Starting as Console Application");
  m_bConsoleHandler = SetConsoleCtrlHandler(&CServiceWrapper::ConsoleCtrlHandler, TRUE);
  Run();
}

void CServiceWrapper::StartDispatcher() {
  Log().Trace(1, u"Start()");
  Log().Trace(1, u"  Service name = %s", m_strServiceName);
  // Eight digits: the low 32 bits of the address.
  Log().Trace(1, u"  Service proc = %08x",
              static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(&CServiceWrapper::ServiceMain)));
  Log().Trace(1, u"");

  if (!StartServiceCtrlDispatcherW(g_dispatchTable)) {
    const DWORD dwCode = GetLastError();
    WriteErrorBlock(u"Error starting Service Control Dispatcher", dwCode);
    SetStartFailure(FormatText(u"not started by the service manager (%u: %s); \"-debug\" runs it on the console",
                               dwCode, FormatSystemError(dwCode)));
  }

  Log().Trace(1, u"Start()");
  Log().Trace(1, u"  Started");
  Log().Trace(1, u"");
}

void CServiceWrapper::ServiceMain(DWORD /*dwArgc*/, char16_t** /*lpszArgv*/) {
  CServiceWrapper* pService = g_pInstance;
  if (!pService) return;
  Log().Write(u"Time ..: %s", LogTimeNow());
  Log().Write(u"%s", pService->m_strDescription);
  Log().Write(u"%s", pService->m_strNotice);
  Log().Write(u"");
  Log().Write(u"Build date : %s at %s", kBuildDate, kBuildTime);
  Log().Write(u"");
  Log().Write(u"---");

  SERVICE_STATUS_HANDLE hStatus = RegisterServiceCtrlHandlerW(g_szServiceName, &CServiceWrapper::ServiceControlHandler);
  if (!hStatus) return;
  g_hServiceStatus = hStatus;
  pService->Run();
}

void CServiceWrapper::ServiceControlHandler(DWORD dwControl) {
  Log().Trace(1, u"ServiceControlHandler()");
  Log().Trace(1, u"  Control code = %u", dwControl);
  CServiceWrapper* pService = g_pInstance;
  switch (dwControl) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Log().Trace(1, u"  Stop");
      if (pService)
        pService->Stop(dwControl == SERVICE_CONTROL_STOP ? u"the service manager asked it to stop"
                                                         : u"the system shuts down");
      break;
    case SERVICE_CONTROL_PAUSE:
      Log().Trace(1, u"  Pause");
      if (pService) pService->Pause();
      break;
    case SERVICE_CONTROL_CONTINUE:
      Log().Trace(1, u"  Continue");
      if (pService) pService->Continue();
      break;
    case SERVICE_CONTROL_INTERROGATE:
      Log().Trace(1, u"  Update");
      if (pService) pService->SetStatus(pService->GetStatus().dwCurrentState, 0, 0);
      break;
    default:
      Log().Trace(1, u"  Invalid / not supported");
      break;
  }
  Log().Trace(1, u"");
}

BOOL CServiceWrapper::ConsoleCtrlHandler(DWORD dwEvent) {
  Log().Trace(1, u"ServiceControlHandler(%u)", dwEvent);
  if (dwEvent != CTRL_C_EVENT && dwEvent != CTRL_BREAK_EVENT) return FALSE;
  if (CServiceWrapper* pService = g_pInstance)
    pService->Stop(dwEvent == CTRL_C_EVENT ? u"Ctrl+C on the console" : u"Ctrl+Break on the console");
  return TRUE;
}

void CServiceWrapper::Stop(const CString& strReason) {
  Log().Trace(1, u"Stop()");
  {
    CSingleLock lock(&m_csStatus, true);
    if (m_strStopReason.IsEmpty()) m_strStopReason = strReason;
  }
  m_nRunState = kRunStateStopping;
  m_hStopEvent.Set();
}

CString CServiceWrapper::GetStopReason() {
  CSingleLock lock(&m_csStatus, true);
  return m_strStopReason;
}

CString CServiceWrapper::GetStartFailure() {
  CSingleLock lock(&m_csStatus, true);
  return m_strStartFailure;
}

void CServiceWrapper::SetStartFailure(const CString& strCause) {
  CSingleLock lock(&m_csStatus, true);
  if (m_strStartFailure.IsEmpty()) m_strStartFailure = strCause;
}

void CServiceWrapper::Pause() {
  Log().Trace(1, u"Pause()");
  SetStatus(SERVICE_PAUSED, 0, 0);
}

void CServiceWrapper::Continue() {
  Log().Trace(1, u"Continue()");
  SetStatus(SERVICE_RUNNING, 0, 0);
}

SERVICE_STATUS CServiceWrapper::GetStatus() {
  CSingleLock lock(&m_csStatus, true);
  return m_status;
}

BOOL CServiceWrapper::SetStatus(DWORD dwState, DWORD dwWaitHint, DWORD dwExitCode) {
  // One status at a time: the service thread and a control handler may
  // report together, and the check points must follow one another.
  CSingleLock lock(&m_csStatus, true);
  Log().Trace(1, u"Set Service Status");
  Log().Trace(1, u"  New state = %s", StateName(dwState));
  Log().Trace(1, u"  Wait hint = %u", dwWaitHint);
  Log().Trace(1, u"  Exit code = %u", dwExitCode);

  if (m_bConsoleMode) {
    m_status.dwCurrentState = dwState;
    m_status.dwWin32ExitCode = dwExitCode;
    m_status.dwWaitHint = dwWaitHint;
    return TRUE;
  }

  if (dwState == SERVICE_START_PENDING) {
    m_status.dwControlsAccepted = 0;
    Log().Trace(1, u"  Current   = Start Pending");
  } else {
    m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
  }
  m_status.dwCurrentState = dwState;
  m_status.dwWin32ExitCode = dwExitCode;
  m_status.dwWaitHint = dwWaitHint;
  if (dwState == SERVICE_RUNNING || dwState == SERVICE_STOPPED) {
    Log().Trace(1, u"  Current   = Running / Stopped");
    m_status.dwCheckPoint = 0;
  } else {
    m_status.dwCheckPoint = m_nCheckPoint++;
  }

  BOOL bOK = ::SetServiceStatus(g_hServiceStatus, &m_status);
  if (!bOK) WriteErrorBlock(u"Error setting Service Control Status", GetLastError());
  return bOK;
}

CString CServiceWrapper::FormatSystemError(DWORD dwCode) {
  // Each call returns its own text: the controller's threads may ask at the
  // same time.
  CString strText;
  if (!FormatSystemMessage(dwCode, strText)) return FormatText(u"Error %u", dwCode);
  if (strText.GetLength() > kMaxSystemMessage) strText = strText.Left(kMaxSystemMessage);
  strText.TrimRight(u"\r\n");
  return strText;
}

CString CServiceWrapper::StateName(DWORD dwState) {
  switch (dwState) {
    case SERVICE_STOPPED:
      return u"Stopped";
    case SERVICE_START_PENDING:
      return u"Start Pending";
    case SERVICE_STOP_PENDING:
      return u"Stop pending";
    case SERVICE_RUNNING:
      return u"Running";
    case SERVICE_CONTINUE_PENDING:
      return u"Continue Pending";
    case SERVICE_PAUSE_PENDING:
      return u"Pause Pending";
    case SERVICE_PAUSED:
      return u"Paused";
    default:
      return u"Unknown";
  }
}
