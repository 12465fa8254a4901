// Sessions per second from one controller to credflow-agent on loopback,
// each a whole session in test mode: connect, the handshake, request 22 and
// request 16 with a 100-line script (no script runs). The baseline makes
// the same number of TCP connections to a minimal echo server (a process of
// its own, a thread per connection as the agent has), each sending the same
// four requests' bytes and reading them back, one exchange after the other.
//
// Both are measured in rounds, the order alternating; a round's ratio is of
// two runs that saw the same load on the machine, and the figure is the
// median of the rounds. Each round also gives the processor time per
// session of both sides of both. Last line:
//   ratio: agent-session/baseline = X.XX
//
//   bench_agent_session [--sessions N] [--rounds N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcessCpu.h"
#include "tests/common/ChildProcess.h"

namespace fs = std::filesystem;

// The controller's side, through the system's own layers (kept apart from
// the socket headers above, whose names the platform layer shares).
namespace controller {
bool Prepare(const std::string& strDir, const std::string& strKey);
bool Session(int nPort);
std::vector<size_t> RequestSizes();
}  // namespace controller

namespace {

const std::string kAgent = CREDFLOW_MODULE_DIR "/credflow-agent";

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

int Listen(int& nPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    std::exit(2);
  nPort = ntohs(a.sin_port);
  return fd;
}

// Processor time of the calling thread (the sessions' own), in microseconds.
double ThreadCpuMicroseconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

bool ReadExactly(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}
bool WriteExactly(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The echo server: every connection on a thread of its own, every byte sent back.
[[noreturn]] void EchoServer(int fd) {
  for (;;) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c] {
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char buf[65536];
      for (;;) {
        const ssize_t k = ::read(c, buf, sizeof buf);
        if (k <= 0 || !WriteExactly(c, buf, static_cast<size_t>(k))) break;
      }
      ::close(c);
    }).detach();
  }
}

bool EchoSession(int nPort, const std::vector<size_t>& sizes, std::vector<char>& buf) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(nPort));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  for (size_t n : sizes) {
    if (!ok) break;
    if (buf.size() < n) buf.resize(n, 'x');
    ok = WriteExactly(fd, buf.data(), n) && ReadExactly(fd, buf.data(), n);
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int nSessions = 2000, nRounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sessions") == 0) nSessions = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) nRounds = std::atoi(argv[i + 1]);
  }
  const fs::path dir = fs::temp_directory_path() / ("bench-agent-session-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string key = "bench-key-of-the-site";
  {
    std::ofstream(dir / "agent.keys") << key << "\n";
    fs::permissions(dir / "agent.keys", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(dir / "agent.cfg") << "port 0\naddress 127.0.0.1\nkeyfile agent.keys\nworkdir work\n"
                                     << "maxconnections 64\nfailedhandshakes 100000\n";
  }
  if (!controller::Prepare(dir.string(), key)) {
    std::fprintf(stderr, "cannot set the controller's key\n");
    return 2;
  }

  // The agent, its log read until it listens and then drained.
  int nAgentPort = 0;
  pid_t agentPid = -1;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 2;
  agentPid = SpawnChildOn({kAgent, "--config", (dir / "agent.cfg").string(), "--foreground"}, ChildEnvironment({}, {}),
                          -1, out[1], out[1]);
  ::close(out[1]);
  CChildOutput agentOutput(out[0]);
  {
    std::string text, line;
    while (nAgentPort == 0) {
      if (agentPid <= 0 || !agentOutput.ReadLine(line, 30000)) {
        std::fprintf(stderr, "the agent did not start: %s\n", text.c_str());
        KillChild(agentPid);
        return 2;
      }
      text += line + "\n";
      const size_t at = line.find("listening on port ");
      if (at != std::string::npos) nAgentPort = std::atoi(line.c_str() + at + 18);
    }
  }
  std::thread drain([fd = agentOutput.Fd()] {
    char d[65536];
    while (::read(fd, d, sizeof d) > 0) {
    }
  });
  pid_t echoPid = -1;
  // However the run ends: the agent stopped, its output read to the end, the
  // echo server gone.
  struct CEnd {
    pid_t& agent;
    pid_t& echo;
    std::thread& drain;
    void Now() {
      if (agent > 0) ::kill(agent, SIGTERM);
      if (echo > 0) ::kill(echo, SIGKILL);
      if (agent > 0) ::waitpid(agent, nullptr, 0);
      if (echo > 0) ::waitpid(echo, nullptr, 0);
      agent = echo = -1;
      if (drain.joinable()) drain.join();
    }
    ~CEnd() { Now(); }
  } end{agentPid, echoPid, drain};

  int nEchoPort = 0;
  const int echoFd = Listen(nEchoPort);
  echoPid = ::fork();
  if (echoPid == 0) EchoServer(echoFd);
  ::close(echoFd);

  const std::vector<size_t> sizes = controller::RequestSizes();
  size_t nBytes = 0;
  for (size_t n : sizes) nBytes += n;
  std::printf("requests of %zu bytes per session (24, 25, 22, 16 with 100 script lines)\n", nBytes);
  if (!controller::Session(nAgentPort)) {
    std::fprintf(stderr, "a session against the agent failed\n");
    return 2;
  }

  std::vector<double> ratios;
  std::vector<char> buf;
  for (int r = 0; r < nRounds; ++r) {
    double agentRate = 0, echoRate = 0;
    double adCpu[2][2] = {};  // [agent, echo][client, server], microseconds per session
    for (int k = 0; k < 2; ++k) {
      const bool bAgent = (k == 0) == (r % 2 == 0);
      const pid_t server = bAgent ? agentPid : echoPid;
      const double dClient0 = ThreadCpuMicroseconds(), dServer0 = ProcessCpuMicroseconds(server);
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < nSessions; ++i) {
        const bool ok = bAgent ? controller::Session(nAgentPort) : EchoSession(nEchoPort, sizes, buf);
        if (!ok) {
          std::fprintf(stderr, "%s session %d failed\n", bAgent ? "agent" : "echo", i);
          return 2;
        }
      }
      const double rate = nSessions / Seconds(std::chrono::steady_clock::now() - start);
      (bAgent ? agentRate : echoRate) = rate;
      double* pCpu = adCpu[bAgent ? 0 : 1];
      pCpu[0] = (ThreadCpuMicroseconds() - dClient0) / nSessions;
      pCpu[1] = (ProcessCpuMicroseconds(server) - dServer0) / nSessions;
    }
    ratios.push_back(agentRate / echoRate);
    std::printf("round %d: agent sessions %.0f/s, baseline %.0f/s, ratio %.2f (cpu us per session: controller %.0f"
                " + agent %.0f, baseline %.0f + %.0f)\n",
                r + 1, agentRate, echoRate, ratios.back(), adCpu[0][0], adCpu[0][1], adCpu[1][0], adCpu[1][1]);
  }
  end.Now();
  fs::remove_all(dir);
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratio: agent-session/baseline = %.2f\n", ratios[ratios.size() / 2]);
  return 0;
}
