// The programs the tests and benchmarks run as processes of their own: the
// environment they get, how they are started (standard input from
// /dev/null, output into a file), and how one that has ended is noticed or
// one that has not is killed. Shared by ControllerRun.h and AgentRun.h.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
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

// Starts words[0] with the arguments words[1..] and the environment env.
// Standard input is /dev/null, standard error the file strOutput (mode 0600,
// appended to when bAppend, else emptied first), standard output the
// descriptor nStdout or, when that is -1, the same file. The program gets
// the default signal mask and dispositions, as a shell gives them. The
// process id, or -1 when it could not be started.
inline pid_t SpawnChild(std::vector<std::string> words, std::vector<std::string> env, const std::string& strOutput,
                        bool bAppend, int nStdout = -1) {
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, strOutput.c_str(), O_WRONLY | O_CREAT | (bAppend ? O_APPEND : O_TRUNC),
                                   0600);
  posix_spawn_file_actions_adddup2(&fa, nStdout >= 0 ? nStdout : 2, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// True when the process has ended (it is left for the caller to collect),
// or when there is none.
inline bool ChildHasEnded(pid_t pid) {
  if (pid <= 0) return true;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid;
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
