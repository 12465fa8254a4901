// Load on the listener: 32 clients send accepted requests (flags 0) as fast
// as they are answered, one request per connection as the password-filter
// clients do, first against the controller program started in console mode
// on a free port, then against a minimal thread-per-connection server that
// only deciphers, checks and answers. Prints requests per second and the
// 50th and 99th percentile latency of each, the controller's peak memory
// while it holds 1000 idle connections, and last
//   ratio: listener/baseline = X.XX
//
//   bench_listener_load [--seconds N] [--clients N] [--idle N]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "listener/NotificationPacket.h"
#include "platform/Socket.h"
#include "tests/common/ControllerRun.h"

using Clock = std::chrono::steady_clock;

namespace {

const std::string kBody =
    "@USERNAME loadtest\n@SYSTEM CORP\n@PASSWORD Load-Pa55word\n@TIMESTAMP 2026-12-18 10:00:00\n"
    "@HOSTNAME DC01\n@HOSTTYPE DC\n@HOSTUSER SYSTEM\n@CHANGE 1\n";

bool SendAll(const SOCKET& s, const BYTE* p, size_t n) {
  while (n > 0) {
    int k = send(s, reinterpret_cast<const char*>(p), static_cast<int>(n), 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool ReceiveAll(const SOCKET& s, BYTE* p, size_t n) {
  while (n > 0) {
    int k = recv(s, reinterpret_cast<char*>(p), static_cast<int>(n), 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

SOCKET ConnectLoopback(UINT nPort) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  SOCKADDR_IN a{};
  a.sin_family = AF_INET;
  a.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<WORD>(nPort));
  if (connect(s, reinterpret_cast<const SOCKADDR*>(&a), sizeof a) != 0) s = INVALID_SOCKET;
  return s;
}

struct LoadResult {
  double dRequestsPerSecond = 0;
  double dP50Ms = 0;
  double dP99Ms = 0;
  long nFailures = 0;
};

// nClients threads, each: connect, send a request, read the reply, check it
// is "OK", close; again until the time is up.
LoadResult RunLoad(UINT nPort, int nClients, double dSeconds) {
  std::vector<std::vector<double>> latencies(static_cast<size_t>(nClients));
  std::atomic<long> nFailures{0};
  std::atomic<bool> bGo{false};
  const auto duration = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dSeconds));
  std::vector<std::thread> threads;
  Clock::time_point start;
  for (int i = 0; i < nClients; ++i) {
    threads.emplace_back([&, i] {
      BYTE request[PACKET_SIZE];
      BYTE reply[PACKET_SIZE];
      std::vector<double>& mine = latencies[static_cast<size_t>(i)];
      mine.reserve(200000);
      while (!bGo.load()) std::this_thread::yield();
      const auto end = start + duration;
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        CNotificationPacket::Build(request, kBody.data(), kBody.size(), 0,
                                   static_cast<DWORD>(std::time(nullptr)), 500);
        SOCKET s = ConnectLoopback(nPort);
        bool bOk = s.IsValid() && SendAll(s, request, sizeof request) && ReceiveAll(s, reply, sizeof reply);
        if (bOk) {
          CNotificationPacket answer(reply, FALSE);
          bOk = answer.m_bValid && answer.GetFlags() == PACKET_REPLY_ACCEPTED &&
                std::memcmp(reply + PACKET_OFFSET_BODY, "OK", 3) == 0;
        }
        s = INVALID_SOCKET;
        if (!bOk) {
          ++nFailures;
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  start = Clock::now();
  bGo = true;
  for (auto& t : threads) t.join();
  const double dElapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  LoadResult r;
  r.nFailures = nFailures.load();
  if (!all.empty()) {
    r.dRequestsPerSecond = static_cast<double>(all.size()) / dElapsed;
    r.dP50Ms = all[all.size() / 2];
    r.dP99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

// The baseline: accept, then a thread per connection that reads the
// request, deciphers and checks it, and answers.
class CBaselineServer {
 public:
  CBaselineServer() {
    m_socket = socket(AF_INET, SOCK_STREAM, 0);
    SOCKADDR_IN a{};
    a.sin_family = AF_INET;
    a.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
    bind(m_socket, reinterpret_cast<const SOCKADDR*>(&a), sizeof a);
    int n = sizeof a;
    getsockname(m_socket, reinterpret_cast<SOCKADDR*>(&a), &n);
    m_nPort = ntohs(a.sin_port);
    listen(m_socket, SOMAXCONN);
    m_thread = std::thread([this] { Loop(); });
  }
  ~CBaselineServer() {
    shutdown(m_socket, SD_BOTH);
    m_thread.join();
  }
  UINT Port() const { return m_nPort; }

 private:
  void Loop() {
    for (;;) {
      SOCKET s = accept(m_socket, nullptr, nullptr);
      if (!s.IsValid()) return;
      std::thread([client = std::move(s)] {
        BYTE buf[PACKET_SIZE];
        if (!ReceiveAll(client, buf, sizeof buf)) return;
        bool bMagic = true;
        for (int i = 0; i < 4; ++i) bMagic = bMagic && GetPacketWord(buf, 4 + 4 * static_cast<size_t>(i)) == PACKET_MAGIC[i];
        CNotificationPacket request(buf, TRUE);
        const bool bOk = bMagic && request.m_bValid;
        CNotificationPacket reply(bOk ? "OK" : "Message is invalid", bOk);
        SendAll(client, reply.GetBytes(), PACKET_SIZE);
      }).detach();
    }
  }
  SOCKET m_socket;
  UINT m_nPort = 0;
  std::thread m_thread;
};

// A line of /proc/<pid>/status as a number ("VmHWM", "Threads").
long ProcessStatus(pid_t pid, const char* pszKey) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(pszKey) + ":";
  while (std::getline(f, line)) {
    if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

void Print(const char* pszName, const LoadResult& r) {
  std::printf("%-9s requests/s = %9.1f   p50 = %7.3f ms   p99 = %7.3f ms   failures = %ld\n", pszName,
              r.dRequestsPerSecond, r.dP50Ms, r.dP99Ms, r.nFailures);
}

}  // namespace

int main(int argc, char** argv) {
  double dSeconds = 10;
  int nClients = 32;
  int nIdle = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) dSeconds = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--clients")) nClients = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--idle")) nIdle = std::atoi(argv[i + 1]);
  }
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 0), &wsa);

  LoadResult listener;
  long nPeakKiB = -1;
  long nThreads = -1;
  {
    CControllerRun controller;
    controller.WriteConfig("append 1\nconsole 0\nlogfile 1\ndebug 0\n");
    controller.Start({"-debug"});
    const UINT nPort = static_cast<UINT>(controller.WaitUntilListening());
    if (nPort == 0) {
      std::fprintf(stderr, "the controller did not start listening:\n%s\n", controller.OutputText().c_str());
      return 1;
    }
    listener = RunLoad(nPort, nClients, dSeconds);

    // Idle clients: connected, sending nothing; each holds a connection
    // thread of the controller.
    std::vector<SOCKET> idle;
    idle.reserve(static_cast<size_t>(nIdle));
    for (int i = 0; i < nIdle; ++i) {
      SOCKET s = ConnectLoopback(nPort);
      if (s.IsValid()) idle.push_back(std::move(s));
    }
    const pid_t pid = controller.Pid();
    const long nBase = ProcessStatus(pid, "Threads");
    for (int i = 0; i < 200 && ProcessStatus(pid, "Threads") < nBase + static_cast<long>(idle.size()) - 5; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    nThreads = ProcessStatus(pid, "Threads");
    nPeakKiB = ProcessStatus(pid, "VmHWM");
    idle.clear();
    controller.Signal(SIGINT);
    controller.Wait(std::chrono::seconds(10));
  }
  LoadResult baseline;
  {
    CBaselineServer server;
    baseline = RunLoad(server.Port(), nClients, dSeconds);
  }

  std::printf("%d clients, %.0f s each\n", nClients, dSeconds);
  Print("listener", listener);
  Print("baseline", baseline);
  std::printf("controller peak memory with %d idle connections (%ld threads): %.1f MiB\n", nIdle, nThreads,
              static_cast<double>(nPeakKiB) / 1024.0);
  const double dRatio = baseline.dRequestsPerSecond > 0 ? listener.dRequestsPerSecond / baseline.dRequestsPerSecond : 0;
  std::printf("ratio: listener/baseline = %.2f\n", dRatio);
  return 0;
}
