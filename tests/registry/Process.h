// Child processes for the registry tests: started with extra environment,
// their standard output read line by line with a time limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/ChildProcess.h"

class CChild {
 public:
  CChild(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
         const std::string& strStdin = std::string()) {
    int out[2], err[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    m_pid = SpawnChildOn(args, ChildEnvironment(env, {}), in[0], out[1], err[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    m_out = std::make_unique<CChildOutput>(out[0]);
    m_err = err[0];
    if (!strStdin.empty()) (void)!::write(in[1], strStdin.data(), strStdin.size());
    ::close(in[1]);
  }
  ~CChild() {
    Kill();
    if (m_err >= 0) ::close(m_err);
  }
  CChild(const CChild&) = delete;
  CChild& operator=(const CChild&) = delete;

  bool Started() const { return m_pid > 0; }
  // The next line of standard output, waiting at most ms; false at its end or on time-out.
  bool ReadLine(std::string& line, int ms) { return m_out && m_out->ReadLine(line, ms); }
  // Everything on both streams until the child ends (at most ms), and its exit code (-1: no exit).
  int Finish(std::string& out, std::string& err, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    out = m_out ? m_out->TakeRest() : std::string();
    bool outOpen = m_out != nullptr, errOpen = m_err >= 0;
    while ((outOpen || errOpen) && std::chrono::steady_clock::now() < end) {
      pollfd p[2] = {{outOpen ? m_out->Fd() : -1, POLLIN, 0}, {errOpen ? m_err : -1, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      char b[4096];
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(p[i].fd, b, sizeof b);
        if (n <= 0) (i ? errOpen : outOpen) = false;
        else (i ? err : out).append(b, static_cast<size_t>(n));
      }
    }
    return Wait(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count()));
  }
  int Wait(int ms) {
    const int status = WaitChild(m_pid, std::chrono::milliseconds(std::max(ms, 0)));
    if (status < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Kill() { KillChild(m_pid); }

 private:
  pid_t m_pid = -1;
  std::unique_ptr<CChildOutput> m_out;
  int m_err = -1;
};
