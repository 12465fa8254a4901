#include "platform/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Module.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "platform/linux/SpawnSignals.h"

extern char** environ;

namespace {

// Descriptors opened for one start; closed when the start is over, in the
// parent. Every one carries O_CLOEXEC, so a child spawned meanwhile by
// another thread never inherits it.
class CDescriptors {
 public:
  ~CDescriptors() {
    for (int fd : m_fds) ::close(fd);
  }
  void Add(int fd) { m_fds.push_back(fd); }

 private:
  std::vector<int> m_fds;
};

class CSpawnActions {
 public:
  CSpawnActions() { m_ok = posix_spawn_file_actions_init(&m_fa) == 0; }
  ~CSpawnActions() {
    if (m_ok) posix_spawn_file_actions_destroy(&m_fa);
  }
  posix_spawn_file_actions_t* Get() { return &m_fa; }
  bool Ok() const { return m_ok; }

 private:
  posix_spawn_file_actions_t m_fa;
  bool m_ok = false;
};

class CSpawnAttributes {
 public:
  CSpawnAttributes() { m_ok = posix_spawnattr_init(&m_attr) == 0; }
  ~CSpawnAttributes() {
    if (m_ok) posix_spawnattr_destroy(&m_attr);
  }
  posix_spawnattr_t* Get() { return &m_attr; }
  bool Ok() const { return m_ok; }

 private:
  posix_spawnattr_t m_attr;
  bool m_ok = false;
};

BOOL FailWith(int err) {
  SetLastError(ErrnoToWin32(err));
  return FALSE;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// What the child is started with, prepared before it is made.
struct CChildStart {
  const char* pszProgram = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int fdFor[3] = {-1, -1, -1};  // the file of stream 1 or 2
  int nTarget[3] = {0, 0, 0};   // stream 1 or 2 as a copy of the other ("2>&1")
  int fdFolder = -1;            // the folder to start in, open
  const char* pszFolder = nullptr;
  int nMaxFd = 0;               // descriptors below this may be open
  DWORD dwLimitMs = 0;
  std::uint64_t nMaxFileBytes = 0;
};

// --- The guard of a process tree. It runs in the copy of this process that
// fork made, never executing another program; the other threads may have
// held any lock at the fork, so from there on only calls that are safe in
// a signal handler are made: system calls, no allocation, no stdio.

std::int64_t SteadyMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The parent process id in /proc/PID/stat: the field after the name, which
// ends at the last ")". -1 when it cannot be read.
pid_t ParentOf(int fdProc, const char* pszPid) {
  char path[64];
  size_t n = 0;
  for (const char* p = pszPid; *p && n < 40; ++p) path[n++] = *p;
  for (const char* p = "/stat"; *p; ++p) path[n++] = *p;
  path[n] = 0;
  const int fd = ::openat(fdProc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  const ssize_t got = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (got <= 0) return -1;
  ssize_t i = got - 1;
  while (i >= 0 && buf[i] != ')') --i;
  // ") S 1234 "
  if (i < 0 || i + 4 >= got || buf[i + 1] != ' ' || buf[i + 3] != ' ') return -1;
  pid_t ppid = 0;
  bool bDigits = false;
  for (ssize_t k = i + 4; k < got && buf[k] >= '0' && buf[k] <= '9'; ++k) {
    ppid = ppid * 10 + (buf[k] - '0');
    bDigits = true;
  }
  return bDigits ? ppid : -1;
}

// Kills every child of this process (the orphans of the tree come here).
void KillChildren() {
  const pid_t self = ::getpid();
  const int fdProc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fdProc < 0) return;
  alignas(8) char buf[4096];
  ssize_t n;
  while ((n = ::getdents64(fdProc, buf, sizeof buf)) > 0) {
    for (ssize_t off = 0; off < n;) {
      unsigned short nLength = 0;
      std::memcpy(&nLength, buf + off + offsetof(struct dirent64, d_reclen), sizeof nLength);
      const char* pszName = buf + off + offsetof(struct dirent64, d_name);
      off += nLength;
      if (nLength == 0) break;
      if (pszName[0] < '0' || pszName[0] > '9' || ParentOf(fdProc, pszName) != self) continue;
      pid_t pid = 0;
      for (const char* p = pszName; *p >= '0' && *p <= '9'; ++p) pid = pid * 10 + (*p - '0');
      ::kill(pid, SIGKILL);
    }
  }
  ::close(fdProc);
}

int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

[[noreturn]] void RunTreeGuard(const CChildStart& start) {
  // This process's handlers are not the guard's.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &byDefault, nullptr);
  }
  ::setpgid(0, 0);
  for (int n = 1; n <= 2; ++n) {
    const int fd = start.fdFor[n];
    if (fd < 0) continue;
    if (fd == n ? ::fcntl(fd, F_SETFD, 0) != 0 : ::dup2(fd, n) != n) ::_exit(127);
  }
  for (int n = 1; n <= 2; ++n) {
    const int target = start.nTarget[n];
    if (target > 0 && target != n && ::dup2(target, n) != n) ::_exit(127);
  }
  if (start.fdFolder >= 0 ? ::fchdir(start.fdFolder) != 0 : start.pszFolder && ::chdir(start.pszFolder) != 0)
    ::_exit(127);
  // After the change of folder, which may use a descriptor of the caller's.
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (int fd = 3; fd < start.nMaxFd; ++fd) ::close(fd);
  }

  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // The bound and the ignored SIGXFSZ (a write beyond the bound fails
  // instead of ending the writer) are the guard's, and go to the program
  // with its start; the guard writes no file.
  if (start.nMaxFileBytes > 0) {
    const rlimit limit{static_cast<rlim_t>(start.nMaxFileBytes), static_cast<rlim_t>(start.nMaxFileBytes)};
    // No run without its bound.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    ::sigaction(SIGXFSZ, &ignored, nullptr);
  }
  sigset_t waited, none;
  sigemptyset(&waited);
  sigemptyset(&none);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&waited, s);
  ::sigprocmask(SIG_SETMASK, &waited, nullptr);
  // vfork: the guard waits while the child, which shares its memory until
  // the exec, only sets its own signal mask and starts the program, so that
  // no copy of the guard's memory is made.
  const pid_t child = ::vfork();
  if (child < 0) ::_exit(127);
  if (child == 0) {
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(start.pszProgram, start.argv, start.envp);
    ::_exit(127);
  }

  int nExit = -1;
  const std::int64_t end = SteadyMs() + start.dwLimitMs;
  while (nExit < 0) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (r == child) nExit = ExitCodeOf(status);
    }
    if (nExit >= 0) break;
    timespec ts{1, 0};
    if (start.dwLimitMs > 0) {
      const std::int64_t ms = end - SteadyMs();
      if (ms <= 0) break;
      ts = timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    }
    const int sig = ::sigtimedwait(&waited, nullptr, &ts);
    if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) break;
  }
  if (nExit < 0) ::kill(child, SIGKILL);
  // Whatever is left of the tree: the child's own children are handed to
  // this process as their parents die. With no child left (ECHILD) nothing
  // of the tree lives on, so /proc is looked through only while one is.
  for (;;) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (r == child && nExit < 0) nExit = ExitCodeOf(status);
    }
    if (r < 0 && errno == ECHILD) break;
    KillChildren();
    // A death wakes the wait; a process handed over without one is found
    // by the next look at the latest.
    const timespec ts{0, 50 * 1000000L};
    ::sigtimedwait(&waited, nullptr, &ts);
  }
  ::_exit(nExit < 0 ? 128 + SIGKILL : nExit);
}

BOOL Spawn(const CChildStart& start, bool bNewGroup, pid_t& pid) {
  CSpawnActions actions;
  CSpawnAttributes attributes;
  if (!actions.Ok() || !attributes.Ok()) return FailWith(ENOMEM);
  for (int n = 1; n <= 2; ++n) {
    if (start.fdFor[n] >= 0 && posix_spawn_file_actions_adddup2(actions.Get(), start.fdFor[n], n) != 0)
      return FailWith(ENOMEM);
  }
  // "2>&1" copies the stream as it stands once the file redirections are in
  // place, which is the order the command interpreter applies them in.
  for (int n = 1; n <= 2; ++n) {
    int target = start.nTarget[n];
    if (target > 0 && target != n && posix_spawn_file_actions_adddup2(actions.Get(), target, n) != 0) {
      return FailWith(ENOMEM);
    }
  }
  if (start.fdFolder >= 0) {
    if (posix_spawn_file_actions_addfchdir_np(actions.Get(), start.fdFolder) != 0) return FailWith(ENOMEM);
  } else if (start.pszFolder) {
    if (posix_spawn_file_actions_addchdir_np(actions.Get(), start.pszFolder) != 0) return FailWith(ENOMEM);
  }
  // After the change of folder, which may use a descriptor of the caller's.
  if (posix_spawn_file_actions_addclosefrom_np(actions.Get(), 3) != 0) return FailWith(ENOMEM);

  short flags = DefaultChildSignals(attributes.Get());
  if (bNewGroup) {
    posix_spawnattr_setpgroup(attributes.Get(), 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(attributes.Get(), flags);

  int rc = posix_spawn(&pid, start.pszProgram, actions.Get(), attributes.Get(), start.argv, environ);
  if (rc != 0) return FailWith(rc);
  return TRUE;
}

// Starts the guard, a copy of this process, which starts the program.
BOOL StartGuarded(CChildStart& start, pid_t& pid) {
  start.envp = environ;
  rlimit files{};
  start.nMaxFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                     ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, INT_MAX))
                     : 65536;
  // No handler of this process runs in the copy: every signal stays
  // blocked until the guard has set its own dispositions.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid = ::fork();
  if (pid == 0) RunTreeGuard(start);
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return FailWith(err);
  // The group exists when Create returns, whichever of the two gets here
  // first, so that TerminateGroup reaches it at once.
  ::setpgid(pid, pid);
  return TRUE;
}

}  // namespace

CProcess::~CProcess() {
  if (m_pid > 0) Wait();
}

void CProcess::RedirectToFile(int nStream, const CString& strPath, bool bAppend) {
  if (nStream < 1 || nStream > 2) return;
  m_redirect[nStream] = Redirection{strPath, bAppend, 0, kInvalidNativeHandle};
}

void CProcess::RedirectToHandle(int nStream, NativeHandle hFile) {
  if (nStream < 1 || nStream > 2) return;
  Redirection r;
  r.hFile = hFile;
  m_redirect[nStream] = r;
}

void CProcess::RedirectToStream(int nStream, int nTarget) {
  if (nStream < 1 || nStream > 2 || nTarget < 1 || nTarget > 2) return;
  m_redirect[nStream] = Redirection{CString(), false, nTarget, kInvalidNativeHandle};
}

void CProcess::SetProcessTreeGuard(DWORD dwLimitMs, std::uint64_t nMaxFileBytes) {
  m_bGuard = true;
  m_bNewGroup = true;
  m_dwGuardLimitMs = dwLimitMs;
  m_nGuardMaxFileBytes = nMaxFileBytes;
}

BOOL CProcess::Create(const CString& strProgram, const CStringArray& astrArgs, const CString& strCurrentDirectory) {
  if (m_pid > 0) return FailWith(EBUSY);
  std::string program = ToUtf8(strProgram);
  std::vector<std::string> args;
  args.reserve(astrArgs.size() + 1);
  args.push_back(program);
  for (const CString& a : astrArgs) args.push_back(ToUtf8(a));
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Files are opened here rather than by the child, so that a folder that is
  // missing fails the start with its own error instead of a child that dies.
  CDescriptors opened;
  CChildStart start;
  for (int n = 1; n <= 2; ++n) {
    const Redirection& r = m_redirect[n];
    start.nTarget[n] = r.nTarget;
    if (r.hFile != kInvalidNativeHandle) {
      start.fdFor[n] = static_cast<int>(r.hFile);
      continue;
    }
    if (r.strPath.IsEmpty()) continue;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (r.bAppend ? O_APPEND : O_TRUNC);
    int fd = ::open(ToUtf8(r.strPath).c_str(), flags, 0600);
    if (fd < 0) return FailWith(errno);
    opened.Add(fd);
    start.fdFor[n] = fd;
  }
  std::string dir;
  if (m_hCurrentDirectory != kInvalidNativeHandle) {
    start.fdFolder = static_cast<int>(m_hCurrentDirectory);
  } else if (!strCurrentDirectory.IsEmpty()) {
    dir = ToUtf8(strCurrentDirectory);
    // The child would fail silently in chdir; tell the caller instead.
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return FailWith(errno);
    if (!S_ISDIR(st.st_mode)) return FailWith(ENOTDIR);
    start.pszFolder = dir.c_str();
  }
  if (!IsExecutableFile(program)) {
    struct stat st {};
    return FailWith(stat(program.c_str(), &st) != 0 ? errno : EACCES);
  }
  start.pszProgram = program.c_str();
  start.argv = argv.data();
  start.dwLimitMs = m_dwGuardLimitMs;
  start.nMaxFileBytes = m_nGuardMaxFileBytes;
  pid_t pid = -1;
  if (!(m_bGuard ? StartGuarded(start, pid) : Spawn(start, m_bNewGroup, pid))) return FALSE;
  m_pid = pid;
  return TRUE;
}

DWORD CProcess::Wait() {
  if (m_pid <= 0) return STILL_ACTIVE;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(m_pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  m_pid = -1;
  if (r < 0) {
    // Reaped elsewhere (SIGCHLD ignored): the exit code is unknown.
    SetLastErrorFromErrno();
    return static_cast<DWORD>(-1);
  }
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<DWORD>(WTERMSIG(status));
  return static_cast<DWORD>(-1);
}

BOOL CProcess::WaitForExit(DWORD dwMilliseconds) const {
  if (m_pid <= 0) return TRUE;
  using Clock = std::chrono::steady_clock;
  const bool bForever = dwMilliseconds == INFINITE;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(bForever ? 0 : dwMilliseconds);
  auto remainingMs = [&]() -> int {
    if (bForever) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  };
  auto hasEnded = [this]() {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return errno != EINTR;  // ECHILD: collected already (SIGCHLD ignored)
    }
    return info.si_pid == m_pid;
  };

  // A process descriptor turns readable when the child ends.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(m_pid), 0));
  if (fd >= 0) {
    for (;;) {
      struct pollfd p {fd, POLLIN, 0};
      int rc = poll(&p, 1, remainingMs());
      if (rc > 0 || (rc < 0 && errno != EINTR)) break;
      if (rc == 0 && !bForever) break;
    }
    ::close(fd);
    return hasEnded();
  }
  // No descriptor to be had (descriptors short): look at intervals.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (hasEnded()) return TRUE;
    int left = remainingMs();
    if (left == 0) return FALSE;
    std::this_thread::sleep_for(left < 0 ? pause : std::min(pause, std::chrono::milliseconds(left)));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

BOOL CProcess::TerminateGroup() const {
  if (m_pid <= 0) return FALSE;
  if (::kill(m_bNewGroup ? -m_pid : m_pid, SIGKILL) == 0) return TRUE;
  SetLastErrorFromErrno();
  return FALSE;
}

BOOL SearchPath(const CString& strName, CString& strFullPath) {
  strFullPath.Empty();
  if (strName.IsEmpty()) return FALSE;
  std::string name = ToUtf8(strName);
  if (name.find('/') != std::string::npos) {
    if (!IsExecutableFile(name)) return FALSE;
    strFullPath = strName;
    return TRUE;
  }
  CString strPath;
  if (!GetEnv(u"PATH", strPath)) return FALSE;
  std::string path = ToUtf8(strPath);
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry means the current directory, as the shells read it.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (IsExecutableFile(candidate)) {
      strFullPath = FromUtf8(candidate);
      return TRUE;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return FALSE;
}

CString GetCurrentDirectory() {
  std::vector<char> buf(PATH_MAX);
  if (!getcwd(buf.data(), buf.size())) return CString();
  return FromUtf8(buf.data());
}

BOOL SetCurrentDirectory(const CString& strPath) {
  if (chdir(ToUtf8(strPath).c_str()) == 0) return TRUE;
  SetLastErrorFromErrno();
  return FALSE;
}

void ExitProcess(UINT uExitCode) {
  std::fflush(nullptr);
  _exit(static_cast<int>(uExitCode));
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

BOOL IsProcessAlive(DWORD dwProcessId) {
  if (dwProcessId == 0 || dwProcessId > static_cast<DWORD>(INT_MAX)) return FALSE;
  // Signal 0 only asks: EPERM is a process of another account.
  return kill(static_cast<pid_t>(dwProcessId), 0) == 0 || errno == EPERM;
}

CString GetCommandInterpreterPath() {
  CString strPath;
  if (GetEnv(u"COMSPEC", strPath) && !strPath.IsEmpty()) return strPath;
  strPath = GetModuleFileName();
  const int n = strPath.ReverseFind(kPathSeparator);
  return (n >= 0 ? strPath.Left(n + 1) : CString()) + u"credflow-cmd";
}
