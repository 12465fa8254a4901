#include "platform/ServiceManager.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Error.h"
#include "platform/Text.h"

extern char** environ;

// ---------------------------------------------------------------------------
// Handles

struct SC_HANDLE__ {
  bool bManager = false;
  CString strName;      // service name (service handles)
  std::string strUnit;  // unit file name, "kor-credflow-controller.service"
  std::string strPath;  // full path of the unit file
};

namespace {

constexpr const char* kSystemUnitDir = "/etc/systemd/system";

BOOL Fail(DWORD dwCode) {
  SetLastError(dwCode);
  return FALSE;
}

std::string UnitDirectory() {
  const char* dir = std::getenv("CREDFLOW_UNIT_DIR");
  return dir && *dir ? std::string(dir) : std::string(kSystemUnitDir);
}

// systemd is asked to (re)load, enable, stop and disable units only where it
// runs (the test sd_booted makes) and only for units in its own folder: a unit
// written to CREDFLOW_UNIT_DIR is not one systemd would see.
bool UseSystemctl() {
  const char* dir = std::getenv("CREDFLOW_UNIT_DIR");
  if (dir && *dir) return false;
  struct stat st {};
  return lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// The systemctl step that made this thread's last call fail.
thread_local CServiceManagerStep t_lastStep;

// Runs systemctl with the given arguments, without a shell. With pOut, its
// standard output is returned there and its complaints stay on the standard
// error stream; without, both streams are kept, and when it fails (an exit
// status other than 0, or it could not be run) they become this thread's
// failed step, for the caller's report. Returns systemctl's exit status, or
// -1 when it could not be run or was ended by a signal.
int RunSystemctl(const std::vector<std::string>& args, std::string* pOut = nullptr) {
  std::vector<char*> argv;
  std::string prog = "systemctl";
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string output;
  std::string* pKept = pOut ? pOut : &output;
  int status = -1;
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) {
    output = std::strerror(errno);
  } else {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (!pOut) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "systemctl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      output = "systemctl cannot be run: " + std::string(std::strerror(rc));
    } else {
      char buf[512];
      for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
          if (pKept->size() < 65536) pKept->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
      int wstatus = 0;
      pid_t r;
      while ((r = waitpid(pid, &wstatus, 0)) < 0 && errno == EINTR) {
      }
      if (r == pid && WIFEXITED(wstatus)) status = WEXITSTATUS(wstatus);
      else if (r == pid && WIFSIGNALED(wstatus)) output += "systemctl ended by signal " + std::to_string(WTERMSIG(wstatus));
    }
    close(fds[0]);
  }
  if (status != 0 && !pOut) {
    std::string command = "systemctl";
    for (const std::string& a : args) command += " " + a;
    t_lastStep.strCommand = FromUtf8(command);
    t_lastStep.nExitStatus = status;
    t_lastStep.astrOutput.clear();
    size_t at = 0;
    while (at < output.size()) {
      size_t nl = output.find('\n', at);
      if (nl == std::string::npos) nl = output.size();
      std::string line = output.substr(at, nl - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) t_lastStep.astrOutput.push_back(FromUtf8(line));
      at = nl + 1;
    }
  }
  return status;
}

void ClearLastStep() { t_lastStep = CServiceManagerStep(); }

// A systemctl step failed: its report is this thread's last step.
BOOL FailStep() { return Fail(ERROR_INVALID_FUNCTION); }

bool HasControlCharacter(const CString& s) {
  for (char16_t ch : s.Str()) {
    if (ch < 0x20 || ch == 0x7F) return true;
  }
  return false;
}

// systemd expands "%" specifiers in every field of a unit; a literal "%" is
// written as "%%".
std::string EscapeSpecifiers(const std::string& s) {
  std::string r;
  for (char c : s) {
    if (c == '%') r += '%';
    r += c;
  }
  return r;
}

// ExecStart= splits its value into words: the program's path is written in
// quotes, so that a path holding blanks still names the one program. The
// program's own name is not subject to "$" expansion; systemd refuses quotes
// and backslashes in it, which ExecPathIsValid turns away first.
std::string QuoteExecPath(const std::string& path) {
  std::string quoted;
  quoted.reserve(path.size() + 8);
  quoted += '"';
  quoted += EscapeSpecifiers(path);
  quoted += '"';
  return quoted;
}

bool ExecPathIsValid(const CString& s) {
  return !s.IsEmpty() && s[0] == u'/' && s.FindOneOf(u"\"'\\") < 0 && !HasControlCharacter(s);
}

// An account a unit's User= can name: a user name or a numeric id, or a
// domain account as winbind names it ("DOMAIN\user", "user@domain").
// Anything else (blanks, quotes, "%", line breaks) would change or break the
// unit, so the install refuses it as Windows refuses an account it does not
// know. A backslash is never last: there it would join the next line.
bool IsValidAccount(const CString& s) {
  const int n = s.GetLength();
  if (n > 256) return false;
  for (int i = 0; i < n; ++i) {
    char16_t ch = s[i];
    bool ok = (ch >= u'a' && ch <= u'z') || (ch >= u'A' && ch <= u'Z') || (ch >= u'0' && ch <= u'9') || ch == u'_' ||
              (i > 0 && (ch == u'-' || ch == u'.' || ch == u'@')) || (i > 0 && i < n - 1 && ch == u'\\');
    if (!ok) return false;
  }
  return true;
}

std::string BuildUnit(const CString& strDisplayName, const CString& strBinary, DWORD dwStartType,
                      const CString& strAccount, const CServiceUnitExtras& extras) {
  std::string u;
  u += "[Unit]\n";
  u += "Description=" + EscapeSpecifiers(ToUtf8(strDisplayName)) + "\n";
  u += "\n[Service]\n";
  u += "Type=notify\n";
  u += "ExecStart=" + QuoteExecPath(ToUtf8(strBinary)) + "\n";
  if (!strAccount.IsEmpty()) u += "User=" + ToUtf8(strAccount) + "\n";
  // A stop is the service's to carry out: SIGTERM goes to the controller
  // alone, which lets the scripts of its connections finish; whatever is
  // left when the stop times out is killed.
  u += "KillMode=mixed\n";
  u += "Restart=on-failure\n";
  u += "RestartSec=5\n";
  for (const CString& strLine : extras.astrServiceLines) u += ToUtf8(strLine) + "\n";
  if (!extras.astrWritablePaths.empty()) {
    u += "ReadWritePaths=";
    for (size_t i = 0; i < extras.astrWritablePaths.size(); ++i) {
      if (i) u += ' ';
      u += QuoteExecPath(ToUtf8(extras.astrWritablePaths[i]));
    }
    u += "\n";
  }
  if (dwStartType == SERVICE_AUTO_START) {
    u += "\n[Install]\n";
    u += "WantedBy=multi-user.target\n";
  }
  return u;
}

// Writes the unit as a new file: it must not exist yet (1073 when it does).
BOOL WriteNewFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return Fail(ERROR_SERVICE_EXISTS);
    return Fail(SetLastErrorFromErrno());
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      DWORD code = SetLastErrorFromErrno();
      close(fd);
      unlink(path.c_str());
      return Fail(code);
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    DWORD code = SetLastErrorFromErrno();
    unlink(path.c_str());
    return Fail(code);
  }
  return TRUE;
}

DWORD StateFromActiveState(const std::string& s) {
  if (s.rfind("active", 0) == 0 || s.rfind("reloading", 0) == 0) return SERVICE_RUNNING;
  if (s.rfind("activating", 0) == 0) return SERVICE_START_PENDING;
  if (s.rfind("deactivating", 0) == 0) return SERVICE_STOP_PENDING;
  return SERVICE_STOPPED;
}

}  // namespace

CString ServiceUnitName(const CString& strServiceName) {
  CString s = strServiceName;
  s.MakeLower();
  s.Replace(u' ', u'-');
  return s + u".service";
}

CString ServiceUnitDirectory() { return FromUtf8(UnitDirectory()); }

const CServiceManagerStep& GetLastServiceManagerStep() { return t_lastStep; }

SC_HANDLE OpenSCManagerW(const char16_t* lpMachineName, const char16_t* lpDatabaseName, DWORD dwDesiredAccess) {
  if ((lpMachineName && *lpMachineName) || (lpDatabaseName && *lpDatabaseName)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string dir = UnitDirectory();
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  if (dwDesiredAccess != 0 && access(dir.c_str(), W_OK | X_OK) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto* h = new SC_HANDLE__;
  h->bManager = true;
  return h;
}

SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, const char16_t* lpServiceName, const char16_t* lpDisplayName,
                         DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                         const char16_t* lpBinaryPathName, const char16_t* /*lpLoadOrderGroup*/, DWORD* /*lpdwTagId*/,
                         const char16_t* /*lpDependencies*/, const char16_t* lpServiceStartName,
                         const char16_t* lpPassword) {
  return CreateServiceUnitW(hSCManager, lpServiceName, lpDisplayName, dwDesiredAccess, dwServiceType, dwStartType,
                            dwErrorControl, lpBinaryPathName, lpServiceStartName, lpPassword, CServiceUnitExtras());
}

SC_HANDLE CreateServiceUnitW(SC_HANDLE hSCManager, const char16_t* lpServiceName, const char16_t* lpDisplayName,
                             DWORD /*dwDesiredAccess*/, DWORD dwServiceType, DWORD dwStartType,
                             DWORD /*dwErrorControl*/, const char16_t* lpBinaryPathName,
                             const char16_t* lpServiceStartName, const char16_t* /*lpPassword*/,
                             const CServiceUnitExtras& extras) {
  ClearLastStep();
  if (!hSCManager || !hSCManager->bManager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  CString strName(lpServiceName), strDisplay(lpDisplayName ? lpDisplayName : lpServiceName);
  CString strBinary(lpBinaryPathName), strAccount(lpServiceStartName);
  if (strName.IsEmpty() || strName.Find(u'/') >= 0 || strBinary.IsEmpty() ||
      dwServiceType != SERVICE_WIN32_OWN_PROCESS ||
      (dwStartType != SERVICE_AUTO_START && dwStartType != SERVICE_DEMAND_START)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (HasControlCharacter(strName) || HasControlCharacter(strDisplay) || !ExecPathIsValid(strBinary)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  for (const CString& strLine : extras.astrServiceLines) {
    if (HasControlCharacter(strLine)) {
      SetLastError(ERROR_INVALID_NAME);
      return nullptr;
    }
  }
  for (const CString& strPath : extras.astrWritablePaths) {
    if (!ExecPathIsValid(strPath)) {
      SetLastError(ERROR_INVALID_NAME);
      return nullptr;
    }
  }
  if (!strAccount.IsEmpty() && !IsValidAccount(strAccount)) {
    SetLastError(ERROR_INVALID_SERVICE_ACCOUNT);
    return nullptr;
  }

  auto h = std::make_unique<SC_HANDLE__>();
  h->strName = strName;
  h->strUnit = ToUtf8(ServiceUnitName(strName));
  h->strPath = UnitDirectory() + "/" + h->strUnit;
  if (!WriteNewFile(h->strPath, BuildUnit(strDisplay, strBinary, dwStartType, strAccount, extras))) return nullptr;

  // A unit systemd was not told about, or could not enable, is no
  // installed service: the file goes again and the install fails, with the
  // step that failed kept for the report.
  if (UseSystemctl()) {
    if (RunSystemctl({"daemon-reload"}) != 0 ||
        (dwStartType == SERVICE_AUTO_START && RunSystemctl({"enable", "--quiet", h->strUnit}) != 0)) {
      unlink(h->strPath.c_str());
      const CServiceManagerStep failed = t_lastStep;
      RunSystemctl({"daemon-reload"});
      t_lastStep = failed;
      FailStep();
      return nullptr;
    }
  }
  return h.release();
}

SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, const char16_t* lpServiceName, DWORD /*dwDesiredAccess*/) {
  if (!hSCManager || !hSCManager->bManager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  CString strName(lpServiceName);
  if (strName.IsEmpty() || strName.Find(u'/') >= 0) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  auto h = std::make_unique<SC_HANDLE__>();
  h->strName = strName;
  h->strUnit = ToUtf8(ServiceUnitName(strName));
  h->strPath = UnitDirectory() + "/" + h->strUnit;
  struct stat st {};
  if (lstat(h->strPath.c_str(), &st) != 0) {
    SetLastError(errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : ErrnoToWin32(errno));
    return nullptr;
  }
  return h.release();
}

BOOL QueryServiceStatus(SC_HANDLE hService, SERVICE_STATUS* lpServiceStatus) {
  if (!hService || hService->bManager || !lpServiceStatus) return Fail(ERROR_INVALID_HANDLE);
  *lpServiceStatus = SERVICE_STATUS{};
  lpServiceStatus->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  lpServiceStatus->dwCurrentState = SERVICE_STOPPED;
  if (UseSystemctl()) {
    std::string out;
    if (RunSystemctl({"show", "--property=ActiveState", "--value", hService->strUnit}, &out) != 0)
      return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    lpServiceStatus->dwCurrentState = StateFromActiveState(out);
  }
  if (lpServiceStatus->dwCurrentState == SERVICE_RUNNING)
    lpServiceStatus->dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
  return TRUE;
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, SERVICE_STATUS* lpServiceStatus) {
  ClearLastStep();
  if (!hService || hService->bManager || !lpServiceStatus) return Fail(ERROR_INVALID_HANDLE);
  if (dwControl != SERVICE_CONTROL_STOP) return Fail(ERROR_NOT_SUPPORTED);
  if (!QueryServiceStatus(hService, lpServiceStatus)) return FALSE;
  if (lpServiceStatus->dwCurrentState == SERVICE_STOPPED) return Fail(ERROR_SERVICE_NOT_ACTIVE);
  // Without waiting, as the Windows control returns while the service is
  // still stopping: the caller polls the state.
  if (RunSystemctl({"stop", "--no-block", hService->strUnit}) != 0) return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  return QueryServiceStatus(hService, lpServiceStatus);
}

BOOL DeleteService(SC_HANDLE hService) {
  ClearLastStep();
  if (!hService || hService->bManager) return Fail(ERROR_INVALID_HANDLE);
  bool bSystemd = UseSystemctl();
  // A unit systemd still has enabled keeps its file: removing it would leave
  // systemd's links to a unit that is gone.
  if (bSystemd && RunSystemctl({"disable", "--quiet", hService->strUnit}) != 0) return FailStep();
  if (unlink(hService->strPath.c_str()) != 0) {
    if (errno == ENOENT) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    return Fail(SetLastErrorFromErrno());
  }
  if (bSystemd && RunSystemctl({"daemon-reload"}) != 0) return FailStep();
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
  if (!hSCObject) return Fail(ERROR_INVALID_HANDLE);
  delete hSCObject;
  return TRUE;
}

// ---------------------------------------------------------------------------
// Dispatcher

struct SERVICE_STATUS_HANDLE__ {
  std::mutex m;
  bool bActive = false;  // a dispatcher runs
  CString strName;       // the service of the dispatch table
  LPHANDLER_FUNCTION pHandler = nullptr;
  SERVICE_STATUS status;        // last reported
  bool bStopHeld = false;       // a stop arrived before stop was accepted
  std::string strNotifySocket;  // systemd's notification socket, or empty
  int nWakeFd = -1;             // eventfd: status change or service thread ended
  bool bThreadEnded = false;
};

namespace {

SERVICE_STATUS_HANDLE__ g_dispatcher;

const char* StateNameForSystemd(DWORD dwState) {
  switch (dwState) {
    case SERVICE_STOPPED:
      return "Stopped";
    case SERVICE_START_PENDING:
      return "Start Pending";
    case SERVICE_STOP_PENDING:
      return "Stop pending";
    case SERVICE_RUNNING:
      return "Running";
    case SERVICE_CONTINUE_PENDING:
      return "Continue Pending";
    case SERVICE_PAUSE_PENDING:
      return "Pause Pending";
    case SERVICE_PAUSED:
      return "Paused";
    default:
      return "Unknown";
  }
}

// sd_notify, by hand: one datagram to the socket systemd named. A name
// beginning with "@" is in the abstract namespace (leading zero byte).
bool SendNotification(const std::string& socketName, const std::string& message) {
  if (socketName.empty()) return true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketName.size() >= sizeof addr.sun_path || (socketName[0] != '/' && socketName[0] != '@')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::memcpy(addr.sun_path, socketName.data(), socketName.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  ssize_t n;
  do {
    n = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) SetLastErrorFromErrno();
  close(fd);
  return n >= 0;
}

void Wake(int fd) {
  uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

DWORD ControlFromSignal(int sig) {
  switch (sig) {
    case SIGTERM:
      return SERVICE_CONTROL_STOP;
    case SIGUSR1:
      return SERVICE_CONTROL_PAUSE;
    case SIGUSR2:
      return SERVICE_CONTROL_CONTINUE;
    case SIGHUP:
      return SERVICE_CONTROL_INTERROGATE;
    default:
      return 0;
  }
}

bool IsAccepted(DWORD dwControl, DWORD dwAccepted) {
  switch (dwControl) {
    case SERVICE_CONTROL_STOP:
      return (dwAccepted & SERVICE_ACCEPT_STOP) != 0;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return (dwAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) != 0;
    case SERVICE_CONTROL_INTERROGATE:
      return true;
    default:
      return false;
  }
}

// Decides, under the lock, which control (if any) to hand to the handler now.
LPHANDLER_FUNCTION TakeControl(DWORD& dwControl) {
  std::lock_guard<std::mutex> g(g_dispatcher.m);
  if (!g_dispatcher.pHandler || g_dispatcher.status.dwCurrentState == SERVICE_STOPPED) {
    if (dwControl == SERVICE_CONTROL_STOP && !g_dispatcher.pHandler) g_dispatcher.bStopHeld = true;
    return nullptr;
  }
  if (IsAccepted(dwControl, g_dispatcher.status.dwControlsAccepted)) return g_dispatcher.pHandler;
  if (dwControl == SERVICE_CONTROL_STOP) g_dispatcher.bStopHeld = true;
  return nullptr;
}

LPHANDLER_FUNCTION TakeHeldStop() {
  std::lock_guard<std::mutex> g(g_dispatcher.m);
  if (!g_dispatcher.bStopHeld || !g_dispatcher.pHandler) return nullptr;
  if (g_dispatcher.status.dwCurrentState == SERVICE_STOPPED) {
    g_dispatcher.bStopHeld = false;
    return nullptr;
  }
  if (!IsAccepted(SERVICE_CONTROL_STOP, g_dispatcher.status.dwControlsAccepted)) return nullptr;
  g_dispatcher.bStopHeld = false;
  return g_dispatcher.pHandler;
}

// The dispatcher's loop on the calling thread: control signals become calls
// of the handler, until the service thread has ended.
void DispatchControls(int sigFd, int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{sigFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si{};
      if (read(sigFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        DWORD dwControl = ControlFromSignal(static_cast<int>(si.ssi_signo));
        if (LPHANDLER_FUNCTION pHandler = TakeControl(dwControl)) pHandler(dwControl);
      }
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      while (read(wakeFd, &v, sizeof v) < 0 && errno == EINTR) {
      }
      if (LPHANDLER_FUNCTION pHandler = TakeHeldStop()) pHandler(SERVICE_CONTROL_STOP);
      std::lock_guard<std::mutex> g(g_dispatcher.m);
      if (g_dispatcher.bThreadEnded) return;
    }
  }
}

}  // namespace

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceTable) {
  if (!lpServiceTable || !lpServiceTable[0].lpServiceName || !lpServiceTable[0].lpServiceProc)
    return Fail(ERROR_INVALID_PARAMETER);
  const char* notify = std::getenv("NOTIFY_SOCKET");
  const char* invocation = std::getenv("INVOCATION_ID");
  if (!(notify && *notify) && !(invocation && *invocation)) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);

  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&set, sig);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return Fail(ERROR_INVALID_FUNCTION);
  int sigFd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sigFd < 0) return Fail(SetLastErrorFromErrno());
  int wakeFd = eventfd(0, EFD_CLOEXEC);
  if (wakeFd < 0) {
    DWORD code = SetLastErrorFromErrno();
    close(sigFd);
    return Fail(code);
  }

  {
    std::lock_guard<std::mutex> g(g_dispatcher.m);
    if (g_dispatcher.bActive) {
      close(sigFd);
      close(wakeFd);
      return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    }
    g_dispatcher.bActive = true;
    g_dispatcher.strName = CString(lpServiceTable[0].lpServiceName);
    g_dispatcher.pHandler = nullptr;
    g_dispatcher.status = SERVICE_STATUS{};
    g_dispatcher.status.dwCurrentState = SERVICE_START_PENDING;
    g_dispatcher.bStopHeld = false;
    g_dispatcher.strNotifySocket = notify ? notify : "";
    g_dispatcher.nWakeFd = wakeFd;
    g_dispatcher.bThreadEnded = false;
  }
  // The socket is the service's to use; the programs it starts do not
  // inherit it (they could report states of their own otherwise).
  unsetenv("NOTIFY_SOCKET");

  LPSERVICE_MAIN_FUNCTIONW pMain = lpServiceTable[0].lpServiceProc;
  std::u16string name = lpServiceTable[0].lpServiceName;
  std::thread service;
  try {
    service = std::thread([pMain, name, wakeFd]() mutable {
      char16_t* argv[2] = {name.data(), nullptr};
      pMain(1, argv);
      {
        std::lock_guard<std::mutex> g(g_dispatcher.m);
        g_dispatcher.bThreadEnded = true;
      }
      Wake(wakeFd);
    });
  } catch (const std::system_error&) {
    // No service thread (the system's thread limit): the dispatcher cannot
    // start, as when the system cannot create the service's thread.
    {
      std::lock_guard<std::mutex> g(g_dispatcher.m);
      g_dispatcher.bActive = false;
      g_dispatcher.nWakeFd = -1;
    }
    close(sigFd);
    close(wakeFd);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  DispatchControls(sigFd, wakeFd);
  service.join();

  {
    std::lock_guard<std::mutex> g(g_dispatcher.m);
    g_dispatcher.bActive = false;
    g_dispatcher.pHandler = nullptr;
    g_dispatcher.nWakeFd = -1;
  }
  close(sigFd);
  close(wakeFd);
  // The control signals stay blocked: one that arrives now, while the
  // process ends, must not end it with a signal status.
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(const char16_t* lpServiceName, LPHANDLER_FUNCTION lpHandlerProc) {
  std::lock_guard<std::mutex> g(g_dispatcher.m);
  if (!g_dispatcher.bActive) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return nullptr;
  }
  if (!lpServiceName || !lpHandlerProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (g_dispatcher.strName.CompareNoCase(lpServiceName) != 0) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  g_dispatcher.pHandler = lpHandlerProc;
  if (g_dispatcher.bStopHeld) Wake(g_dispatcher.nWakeFd);
  return &g_dispatcher;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, const SERVICE_STATUS* lpServiceStatus) {
  if (hServiceStatus != &g_dispatcher || !lpServiceStatus) return Fail(ERROR_INVALID_HANDLE);
  DWORD dwState = lpServiceStatus->dwCurrentState;
  if (dwState < SERVICE_STOPPED || dwState > SERVICE_PAUSED) return Fail(ERROR_INVALID_PARAMETER);

  std::string message = std::string("STATUS=") + StateNameForSystemd(dwState) + "\n";
  if (dwState == SERVICE_RUNNING) message += "READY=1\n";
  if (dwState == SERVICE_STOP_PENDING) message += "STOPPING=1\n";
  // A pending state's wait hint is the time the manager is to allow before
  // the next report: systemd's start and stop time-outs are extended by it.
  bool bPending = dwState == SERVICE_START_PENDING || dwState == SERVICE_STOP_PENDING ||
                  dwState == SERVICE_CONTINUE_PENDING || dwState == SERVICE_PAUSE_PENDING;
  if (bPending && lpServiceStatus->dwWaitHint > 0)
    message += "EXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t(lpServiceStatus->dwWaitHint) * 1000) + "\n";

  std::string socketName;
  int wakeFd;
  {
    std::lock_guard<std::mutex> g(g_dispatcher.m);
    if (!g_dispatcher.bActive) return Fail(ERROR_INVALID_HANDLE);
    g_dispatcher.status = *lpServiceStatus;
    socketName = g_dispatcher.strNotifySocket;
    wakeFd = g_dispatcher.nWakeFd;
  }
  Wake(wakeFd);
  if (!SendNotification(socketName, message)) return FALSE;
  return TRUE;
}
