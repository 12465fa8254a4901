#include "platform/ProcessTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The parent process id in /proc/PID/stat: the field after the name, which
// ends at the last ")".
pid_t ParentOf(const char* pszPid) {
  const std::string path = std::string("/proc/") + pszPid + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  if (!p) return -1;
  char state = 0;
  int ppid = -1;
  if (std::sscanf(p + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

// Kills every child of this process (the orphans of the tree come here).
// Returns how many were signalled.
int KillChildren() {
  const pid_t self = ::getpid();
  int n = 0;
  DIR* dir = ::opendir("/proc");
  if (!dir) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (ParentOf(e->d_name) != self) continue;
    if (::kill(static_cast<pid_t>(std::atoi(e->d_name)), SIGKILL) == 0) ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

int GuardProcessTree(const std::vector<std::string>& args, DWORD dwLimitMs, std::uint64_t nMaxFileBytes) {
  if (args.empty()) return 127;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  sigset_t waited, old;
  sigemptyset(&waited);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&waited, s);
  ::sigprocmask(SIG_BLOCK, &waited, &old);

  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return 127;
  if (child == 0) {
    if (nMaxFileBytes > 0) {
      const rlimit limit{static_cast<rlim_t>(nMaxFileBytes), static_cast<rlim_t>(nMaxFileBytes)};
      // No run without its bound.
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
      ::signal(SIGXFSZ, SIG_IGN);
    }
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }

  int nExit = -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwLimitMs);
  while (nExit < 0) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (r == child) nExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (nExit >= 0) break;
    timespec ts{1, 0};
    if (dwLimitMs > 0) {
      const auto left = end - std::chrono::steady_clock::now();
      const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      if (ms <= 0) break;
      ts = timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    }
    const int sig = ::sigtimedwait(&waited, nullptr, &ts);
    if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) break;
  }
  if (nExit < 0) ::kill(child, SIGKILL);
  // Whatever is left of the tree: the child's own children are handed to
  // this process as their parents die, until none is left.
  for (;;) {
    KillChildren();
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (r == child && nExit < 0) nExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0 && errno == ECHILD) break;
    // A death wakes the wait; a process handed over without one is found
    // by the next look at the latest.
    const timespec ts{0, 50 * 1000000L};
    ::sigtimedwait(&waited, nullptr, &ts);
  }
  return nExit < 0 ? 128 + SIGKILL : nExit;
}

int RunProcessTreeGuard(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[1], kProcessTreeGuardArgument) != 0) return 2;
  char* pEnd = nullptr;
  const unsigned long long nLimit = std::strtoull(argv[2], &pEnd, 10);
  if (*pEnd) return 2;
  const unsigned long long nMax = std::strtoull(argv[3], &pEnd, 10);
  if (*pEnd) return 2;
  std::vector<std::string> args(argv + 4, argv + argc);
  return GuardProcessTree(args, static_cast<DWORD>(nLimit), nMax);
}
