// The programs the tests and benchmarks run as processes of their own: the
// environment they get, how they are started (standard input from
// /dev/null, output into a file or a pipe), and how one that has ended is
// noticed, waited for or, when it has not, killed. Shared by the tests'
// and the benchmarks' process helpers.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

// The test's own environment, less the variables named in dropped and those
// that set gives values of its own, plus set: NAME=value texts.
inline std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& set,
                                                 std::initializer_list<std::string_view> dropped) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    std::string name = v.substr(0, v.find('='));
    bool bDropped = set.count(name) != 0;
    for (std::string_view d : dropped) bDropped = bDropped || name == d;
    if (!bDropped) env.push_back(v);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  return env;
}

// Starts words[0] with the arguments words[1..] and the environment env,
// its standard input, output and error the descriptors nStdin (-1:
// /dev/null), nStdout and nStderr; 0, 1 or 2 may be given only for its
// own place. The program gets the default signal mask and dispositions, as a
// shell gives them, and with bGroup a process group of its own. The process
// id, or -1 when it could not be started.
inline pid_t SpawnChildOn(std::vector<std::string> words, std::vector<std::string> env, int nStdin, int nStdout,
                          int nStderr, bool bGroup = false) {
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (nStdin < 0) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  else posix_spawn_file_actions_adddup2(&fa, nStdin, 0);
  posix_spawn_file_actions_adddup2(&fa, nStdout, 1);
  posix_spawn_file_actions_adddup2(&fa, nStderr, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (bGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Starts words[0] as SpawnChildOn does, standard input /dev/null, standard
// error the file strOutput (mode 0600, appended to when bAppend, else
// emptied first), standard output the descriptor nStdout or, when that is
// -1, the same file.
inline pid_t SpawnChild(std::vector<std::string> words, std::vector<std::string> env, const std::string& strOutput,
                        bool bAppend, int nStdout = -1) {
  const int fd = ::open(strOutput.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (bAppend ? O_APPEND : O_TRUNC), 0600);
  if (fd < 0) return -1;
  const pid_t pid = SpawnChildOn(std::move(words), std::move(env), -1, nStdout >= 0 ? nStdout : fd, fd);
  ::close(fd);
  return pid;
}

// The reading end of a pipe a child writes to, read a line at a time, each
// wait bounded by a limit. Owns the descriptor.
class CChildOutput {
 public:
  CChildOutput() = default;
  explicit CChildOutput(int fd) : m_fd(fd) {}
  ~CChildOutput() {
    if (m_fd >= 0) ::close(m_fd);
  }
  CChildOutput(const CChildOutput&) = delete;
  CChildOutput& operator=(const CChildOutput&) = delete;

  int Fd() const { return m_fd; }
  // The next line, without its line break, waiting at most ms; false at the
  // end of the output, on time-out, or without a pipe.
  bool ReadLine(std::string& line, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const size_t nl = m_buf.find('\n');
      if (nl != std::string::npos) {
        line = m_buf.substr(0, nl);
        m_buf.erase(0, nl + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || m_fd < 0) return false;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      const ssize_t n = ::read(m_fd, b, sizeof b);
      if (n <= 0) return false;
      m_buf.append(b, static_cast<size_t>(n));
    }
  }
  // What was read but not yet returned as a line; taken out.
  std::string TakeRest() {
    std::string rest;
    rest.swap(m_buf);
    return rest;
  }

 private:
  int m_fd = -1;
  std::string m_buf;
};

// True when the process has ended (it is left for the caller to collect),
// or when there is none.
inline bool ChildHasEnded(pid_t pid) {
  if (pid <= 0) return true;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid;
}

// Waits up to the limit for the process to end, and collects it (pid becomes
// -1): its wait status, or -1 when it is still running (or there is none).
inline int WaitChild(pid_t& pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (pid > 0) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    ::usleep(2000);
  }
  return -1;
}

// Kills the process, if any, and collects it; pid becomes -1.
inline void KillChild(pid_t& pid) {
  if (pid > 0) {
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    pid = -1;
  }
}

// The whole of a file; empty when it cannot be read.
inline std::string ReadFileText(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
