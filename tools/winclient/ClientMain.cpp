// credflow-client.exe: the client service of a Windows domain controller.
// The password filter (credflow-filter.dll) spools each change; this
// service forwards the spooled changes to the controllers.
#include <atomic>
#include <cstdio>

#include "filter/ClientLog.h"
#include "platform/AtomicFile.h"
#include "filter/FilterSettings.h"
#include "filter/NotificationPackages.h"
#include "filter/SpoolForwarder.h"
#include "platform/Console.h"
#include "platform/Error.h"
#include "platform/Module.h"
#include "platform/ServiceManager.h"
#include "platform/Sync.h"
#include "platform/Text.h"

namespace {

const char16_t kServiceName[] = u"KOR CredFlow Client";
const char16_t kWriter[] = u"credflow-client";

const char* const kUsage =
    "Usage: credflow-client [-install [Auto|Manual] | -remove | --foreground | -?]\n"
    "The client service of the KOR CredFlow password filter on a domain controller:\n"
    "forwards the password changes that credflow-filter.dll spools to the controllers.\n"
    "\n"
    "  -install [Auto|Manual]  copies credflow-filter.dll into the system folder,\n"
    "                          registers the service (automatic start unless Manual)\n"
    "                          and adds credflow-filter to the security authority's\n"
    "                          \"Notification Packages\"; the filter is loaded at the\n"
    "                          next restart of the domain controller\n"
    "  -remove                 stops and removes the service and takes credflow-filter\n"
    "                          out of \"Notification Packages\"\n"
    "  --foreground            runs in the console (Ctrl+C ends it), the log shown\n"
    "\n"
    "The configuration is the key HKLM\\SOFTWARE\\Tarvox AG\\KORCredFlow\\Client.\n"
    "Exit status: 0, or 1 when -install or -remove failed.\n";

CEvent g_stop(true, false);
std::atomic<bool> g_bConsole{false};
// How long a stop may take: the forward in progress ends within the limits
// of its controllers.
std::atomic<DWORD> g_dwStopHintMs{15000};
SERVICE_STATUS_HANDLE g_hStatus = nullptr;

void Log(const CFilterSettings& settings, const CString& strText) {
  WriteClientLog(settings.config.m_strLogFile, kWriter, strText);
  if (g_bConsole) std::printf("%s\n", ToUtf8(strText).c_str());
}

CString ErrorText(DWORD dwCode) {
  CString strText;
  if (!FormatSystemMessage(dwCode, strText)) return FormatText(u"Error %u", dwCode);
  return strText.Trim();
}

void Say(const CString& strText) { std::printf("%s\n", ToUtf8(strText).c_str()); }

// How long the service waits before it tries a change no controller
// answered again: doubling from one second up to ten.
DWORD NextRetryMs(DWORD dwLast) { return dwLast == 0 ? 1000 : (dwLast >= 5000 ? 10000 : dwLast * 2); }

void Run() {
  CFilterSettings settings;
  CStringArray astrProblems;
  LoadFilterSettings(settings, astrProblems);
  Log(settings, FormatText(u"Info ..: started; spool %s, %u controller(s)", settings.strSpool,
                           static_cast<unsigned>(settings.config.m_astrControllers.size())));
  CString strLastProblems;
  CString strLastStall;
  DWORD dwRetryMs = 0;
  for (;;) {
    astrProblems.clear();
    LoadFilterSettings(settings, astrProblems);
    CString strProblems;
    for (const CString& s : astrProblems) strProblems += s + u"; ";
    if (strProblems != strLastProblems) {
      for (const CString& s : astrProblems) Log(settings, u"Warn ..: configuration: " + s);
      strLastProblems = strProblems;
    }
    g_dwStopHintMs = 5000 + 2 * 1000 * settings.config.m_dwTimeoutSeconds *
                                static_cast<DWORD>(settings.config.m_astrControllers.size());
    const CForwardPass pass = ForwardSpooledChanges(
        settings, [&settings](const CString& s) { Log(settings, s); }, [] { return g_stop.IsSet(); });
    DWORD dwWaitMs = 500;
    if (pass.bStalled) {
      dwRetryMs = NextRetryMs(dwRetryMs);
      dwWaitMs = dwRetryMs;
      // Said once for each reason, not at every try.
      if (pass.strReason != strLastStall) {
        Log(settings, FormatText(u"Warn ..: %s; it is tried again", pass.strReason));
        strLastStall = pass.strReason;
      }
    } else {
      if (!strLastStall.IsEmpty()) Log(settings, u"Info ..: the controllers answer again");
      strLastStall.Empty();
      dwRetryMs = 0;
    }
    if (g_stop.Wait(dwWaitMs) == WAIT_OBJECT_0) break;
  }
  Log(settings, u"Info ..: stopped");
}


void ControlHandler(DWORD dwControl) {
  if (dwControl == SERVICE_CONTROL_STOP || dwControl == SERVICE_CONTROL_SHUTDOWN) {
    ReportServiceState(g_hStatus, SERVICE_STOP_PENDING, g_dwStopHintMs);
    g_stop.Set();
  }
}

void ServiceMain(DWORD /*dwArgc*/, char16_t** /*ppszArgv*/) {
  g_hStatus = RegisterServiceCtrlHandlerW(kServiceName, ControlHandler);
  if (!g_hStatus) return;
  ReportServiceState(g_hStatus, SERVICE_RUNNING, 0);
  Run();
  ReportServiceState(g_hStatus, SERVICE_STOPPED, 0);
}

BOOL ConsoleHandler(DWORD /*dwEvent*/) {
  g_stop.Set();
  return TRUE;
}

// The security authority loads its packages from the system folder, by
// name: the DLL beside this program is copied there, unless the same file
// is there already. A DLL the authority has loaded cannot be replaced: that
// takes a restart first.
bool InstallFilterDll() {
  CString strRoot;
  if (!GetEnv(u"SystemRoot", strRoot) || strRoot.IsEmpty()) strRoot = u"C:\\Windows";
  const CString strTarget = JoinPath(JoinPath(strRoot, u"System32"), u"credflow-filter.dll");
  const CString strSource = JoinPath(FolderOf(GetModuleFileName()), u"credflow-filter.dll");
  constexpr size_t kMaxBytes = 64 * 1024 * 1024;
  std::string source, target;
  CString strError;
  if (ReadWholeFile(strSource, kMaxBytes, source, strError) != 1) {
    Say(FormatText(u"%s cannot be read: %s", strSource, strError.IsEmpty() ? CString(u"it is not there") : strError));
    return false;
  }
  if (ReadWholeFile(strTarget, kMaxBytes, target, strError) == 1 && target == source) {
    Say(FormatText(u"%s is in place already", strTarget));
    return true;
  }
  if (!WriteFileAtomically(strTarget, source.data(), source.size(), strError)) {
    Say(FormatText(u"%s cannot be written (%s); when the security authority has it loaded, restart this domain "
                   u"controller and run -install again",
                   strTarget, strError));
    return false;
  }
  Say(FormatText(u"credflow-filter.dll copied to %s", strTarget));
  return true;
}

int Install(const CString& strStart) {
  DWORD dwStart = SERVICE_AUTO_START;
  if (strStart.CompareNoCase(u"Manual") == 0) dwStart = SERVICE_DEMAND_START;
  else if (!strStart.IsEmpty() && strStart.CompareNoCase(u"Auto") != 0) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  int nExit = InstallFilterDll() ? 0 : 1;
  bool bChanged = false;
  if (const LONG nResult = AddNotificationPackage(kFilterPackageName, &bChanged)) {
    Say(FormatText(u"\"Notification Packages\" cannot be changed: %s", ErrorText(static_cast<DWORD>(nResult))));
    nExit = 1;
  } else {
    Say(bChanged ? CString(u"credflow-filter added to \"Notification Packages\"")
                 : CString(u"credflow-filter is in \"Notification Packages\" already"));
  }
  CServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    Say(FormatText(u"The service manager cannot be opened: %s", ErrorText(GetLastError())));
    return 1;
  }
  const CString strPath = GetModuleFileName();
  CServiceHandle service(CreateServiceW(manager.Get(), kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                                        SERVICE_WIN32_OWN_PROCESS, dwStart, SERVICE_ERROR_NORMAL, strPath, nullptr,
                                        nullptr, nullptr, nullptr, nullptr));
  if (service) {
    Say(FormatText(u"%s installed (%s start)", kServiceName, dwStart == SERVICE_AUTO_START ? u"automatic" : u"manual"));
  } else if (GetLastError() == ERROR_SERVICE_EXISTS) {
    Say(FormatText(u"%s is installed already", kServiceName));
  } else {
    Say(FormatText(u"%s cannot be installed: %s", kServiceName, ErrorText(GetLastError())));
    nExit = 1;
  }
  if (nExit == 0) Say(u"The password filter is loaded at the next restart of this domain controller.");
  return nExit;
}

int Remove() {
  int nExit = 0;
  bool bChanged = false;
  if (const LONG nResult = RemoveNotificationPackage(kFilterPackageName, &bChanged)) {
    Say(FormatText(u"\"Notification Packages\" cannot be changed: %s", ErrorText(static_cast<DWORD>(nResult))));
    nExit = 1;
  } else {
    Say(bChanged ? CString(u"credflow-filter taken out of \"Notification Packages\"")
                 : CString(u"credflow-filter is not in \"Notification Packages\""));
  }
  CServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    Say(FormatText(u"The service manager cannot be opened: %s", ErrorText(GetLastError())));
    return 1;
  }
  CServiceHandle service(OpenServiceW(manager.Get(), kServiceName, SERVICE_ALL_ACCESS));
  if (!service) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
      Say(FormatText(u"%s is not installed", kServiceName));
    } else {
      Say(FormatText(u"%s cannot be opened: %s", kServiceName, ErrorText(GetLastError())));
      nExit = 1;
    }
    return nExit;
  }
  SERVICE_STATUS status;
  ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
  if (DeleteService(service.Get())) {
    Say(FormatText(u"%s removed", kServiceName));
  } else {
    Say(FormatText(u"%s cannot be removed: %s", kServiceName, ErrorText(GetLastError())));
    nExit = 1;
  }
  if (nExit == 0 && bChanged)
    Say(u"The password filter is unloaded at the next restart of this domain controller; delete "
        u"credflow-filter.dll from the system folder after it.");
  return nExit;
}

}  // namespace

int main(int argc, char** argv) {
  UseUtf8Console();
  const CStringArray astrArgs = GetProgramArguments(argc, argv);
  const CString strVerb = astrArgs.size() > 1 ? astrArgs[1] : CString();
  if (strVerb == u"-?" || strVerb == u"/?" || strVerb == u"--help" || astrArgs.size() > 3) {
    std::fputs(kUsage, stdout);
    return strVerb.IsEmpty() || astrArgs.size() > 3 ? 1 : 0;
  }
  if (strVerb.CompareNoCase(u"-install") == 0) return Install(astrArgs.size() > 2 ? astrArgs[2] : CString());
  if (astrArgs.size() > 2) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  if (strVerb.CompareNoCase(u"-remove") == 0) return Remove();
  if (strVerb == u"--foreground") {
    g_bConsole = true;
    SetConsoleCtrlHandler(ConsoleHandler, TRUE);
    Run();
    return 0;
  }
  if (!strVerb.IsEmpty()) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<char16_t*>(kServiceName), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    std::fprintf(stderr, "credflow-client: not started by the service manager (%s); --foreground runs it in the "
                         "console\n",
                 ToUtf8(ErrorText(GetLastError())).c_str());
    return 1;
  }
  return 0;
}
