#include "platform/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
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

  CSpawnActions actions;
  CSpawnAttributes attributes;
  if (!actions.Ok() || !attributes.Ok()) return FailWith(ENOMEM);

  // Files are opened here rather than by the child, so that a folder that is
  // missing fails the start with its own error instead of a child that dies.
  CDescriptors opened;
  int fdFor[3] = {-1, -1, -1};
  for (int n = 1; n <= 2; ++n) {
    const Redirection& r = m_redirect[n];
    if (r.hFile != kInvalidNativeHandle) {
      fdFor[n] = static_cast<int>(r.hFile);
      continue;
    }
    if (r.strPath.IsEmpty()) continue;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (r.bAppend ? O_APPEND : O_TRUNC);
    int fd = ::open(ToUtf8(r.strPath).c_str(), flags, 0600);
    if (fd < 0) return FailWith(errno);
    opened.Add(fd);
    fdFor[n] = fd;
  }
  for (int n = 1; n <= 2; ++n) {
    if (fdFor[n] >= 0 && posix_spawn_file_actions_adddup2(actions.Get(), fdFor[n], n) != 0) return FailWith(ENOMEM);
  }
  // "2>&1" copies the stream as it stands once the file redirections are in
  // place, which is the order the command interpreter applies them in.
  for (int n = 1; n <= 2; ++n) {
    int target = m_redirect[n].nTarget;
    if (target > 0 && target != n && posix_spawn_file_actions_adddup2(actions.Get(), target, n) != 0) {
      return FailWith(ENOMEM);
    }
  }
  if (m_hCurrentDirectory != kInvalidNativeHandle) {
    if (posix_spawn_file_actions_addfchdir_np(actions.Get(), static_cast<int>(m_hCurrentDirectory)) != 0)
      return FailWith(ENOMEM);
  } else if (!strCurrentDirectory.IsEmpty()) {
    std::string dir = ToUtf8(strCurrentDirectory);
    // The child would fail silently in chdir; tell the caller instead.
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return FailWith(errno);
    if (!S_ISDIR(st.st_mode)) return FailWith(ENOTDIR);
    if (posix_spawn_file_actions_addchdir_np(actions.Get(), dir.c_str()) != 0) return FailWith(ENOMEM);
  }
  // After the change of folder, which may use a descriptor of the caller's.
  if (posix_spawn_file_actions_addclosefrom_np(actions.Get(), 3) != 0) return FailWith(ENOMEM);

  short flags = DefaultChildSignals(attributes.Get());
  if (m_bNewGroup) {
    posix_spawnattr_setpgroup(attributes.Get(), 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(attributes.Get(), flags);

  if (!IsExecutableFile(program)) {
    struct stat st {};
    return FailWith(stat(program.c_str(), &st) != 0 ? errno : EACCES);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), actions.Get(), attributes.Get(), argv.data(), environ);
  if (rc != 0) return FailWith(rc);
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
