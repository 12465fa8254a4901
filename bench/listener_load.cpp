// Load on the listener: clients send accepted requests (flags 0) as fast as
// they are answered, one request per connection as the password-filter
// clients do, against the controller program started in console mode on a
// free port and against a baseline: the plainest thread-per-connection
// server that does the same work per request (read, decipher, check,
// encipher, write, close), in a process of its own.
//
// The load must not measure itself. Every client thread connects from
// source addresses of its own in 127.0.0.0/8 and ends each connection with
// an abortive close (SO_LINGER 0): no connection leaves a TIME_WAIT socket
// behind, and the search for a free local port in connect never has to
// step over ports still held by earlier connections. --ordinary-clients
// goes back to clients that all connect from 127.0.0.1 and close normally,
// to show what that costs.
//
// The two servers run side by side for the whole benchmark and are measured
// in rounds, each round running both one right after the other (which goes
// first alternates), each run starting once the sockets of the previous one
// are gone. A round gives a ratio of two runs that saw the same load on the
// machine; the figures are the medians of the rounds. Prints, for each
// number of clients, requests per second, the 50th and 99th percentile
// latency and the server's processor time per request of both, the
// controller's peak memory while it holds 1000 idle connections, and last
// the ratio taken at 32 clients:
//   ratio: listener/baseline = X.XX
//
// Then the same controller's port with TLS clients (TLS 1.3, a client
// certificate of the site CA checked against its revocation list and the
// allowed names, one connection per request, each client resuming its
// session of the request before as the client library does) against plain
// ones, at 16 clients, in rounds as above; and for comparison TLS clients
// that make a full handshake every time:
//   ratio: listener-tls/listener-plain = X.XX
//   ratio: listener-tls-full/listener-plain = X.XX
//
//   bench_listener_load [--seconds S] [--rounds N] [--idle N] [--clients N] [--ordinary-clients]
//
// --clients measures that number of clients alone, and takes the ratio there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "bench/ProcessCpu.h"
#include "listener/NotificationPacket.h"
#include "tests/common/ControllerRun.h"
#include "tests/tls/TestPki.h"

using Clock = std::chrono::steady_clock;

namespace {

const std::string kBody =
    "@USERNAME loadtest\n@SYSTEM CORP\n@PASSWORD Load-Pa55word\n@TIMESTAMP 2026-12-18 10:00:00\n"
    "@HOSTNAME DC01\n@HOSTTYPE DC\n@HOSTUSER SYSTEM\n@CHANGE 1\n";

constexpr int kClientCounts[] = {1, 4, 16, 32, 64};
// The client count the ratio is taken at, unless --clients names another.
constexpr int kRatioClients = 32;
// Replies whose body is deciphered and compared; the others are checked by
// their header (size, magic words, accepted flag), which a rejection or a
// broken packet fails too.
constexpr unsigned kFullCheckEvery = 16;
// The client count of the TLS row.
constexpr int kTlsClients = 16;

bool g_bOrdinaryClients = false;

bool SendAll(int fd, const BYTE* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool ReceiveAll(int fd, BYTE* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

sockaddr_in LoopbackAddress(in_addr_t address, unsigned nPort) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(static_cast<uint16_t>(nPort));
  return a;
}

// A connected socket from dwSource (host order; 0: the system's choice), or
// -1. With bAbortive the close that ends it resets the connection.
int Connect(unsigned nPort, in_addr_t dwSource, bool bAbortive) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  bool bOk = true;
  if (dwSource != 0) {
    // The port is chosen at connect, against the whole address pair, not
    // at bind against every socket on it.
    const int nOn = 1;
    const sockaddr_in src = LoopbackAddress(dwSource, 0);
    bOk = ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &nOn, sizeof nOn) == 0 &&
          ::bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) == 0;
  }
  if (bOk && bAbortive) {
    const linger l{1, 0};
    bOk = ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0;
  }
  const sockaddr_in to = LoopbackAddress(INADDR_LOOPBACK, nPort);
  if (bOk) bOk = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  if (!bOk) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The source addresses of client thread nThread: 127.<nThread+1>.x.y, y
// from 1 to 254, taken in turn, so that no two threads share an address and
// each address comes round again only after 64,770 connections.
in_addr_t SourceAddress(int nThread, unsigned nSequence) {
  const unsigned nIndex = nSequence % (255u * 254u);
  return (127u << 24) | (static_cast<unsigned>(nThread + 1) << 16) | ((nIndex / 254u) << 8) | (nIndex % 254u + 1u);
}

bool ReplyAccepted(BYTE* reply, bool bFull) {
  if (GetPacketWord(reply, PACKET_OFFSET_SIZE) != PACKET_SIZE ||
      GetPacketWord(reply, PACKET_OFFSET_FLAGS) != PACKET_REPLY_ACCEPTED)
    return false;
  for (int i = 0; i < 4; ++i) {
    if (GetPacketWord(reply, PACKET_OFFSET_MAGIC + 4 * static_cast<size_t>(i)) != PACKET_MAGIC[i]) return false;
  }
  return !bFull || (CNotificationPacket::DecipherBody(reply) && std::memcmp(reply + PACKET_OFFSET_BODY, "OK", 3) == 0);
}

// One TLS exchange on the connected socket: handshake, request, reply.
// With a session kept in *ppSession from the exchange before, it is offered
// for resumption, and the session of this exchange is kept there (as the
// controller's client library does); *pbResumed tells whether the
// controller resumed it.
bool ExchangeTls(SSL_CTX* pTls, int fd, const BYTE* request, BYTE* reply, SSL_SESSION** ppSession, bool* pbResumed) {
  const int nOn = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
  SSL* ssl = SSL_new(pTls);
  if (ssl && *ppSession) SSL_set_session(ssl, *ppSession);
  bool bOk = ssl && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1 &&
             SSL_write(ssl, request, static_cast<int>(PACKET_SIZE)) == static_cast<int>(PACKET_SIZE);
  size_t nGot = 0;
  while (bOk && nGot < PACKET_SIZE) {
    const int k = SSL_read(ssl, reply + nGot, static_cast<int>(PACKET_SIZE - nGot));
    if (k <= 0) bOk = false;
    else nGot += static_cast<size_t>(k);
  }
  *pbResumed = bOk && SSL_session_reused(ssl) == 1;
  // A session not ended with a close_notify counts as broken, and is not
  // offered again.
  if (bOk) SSL_shutdown(ssl);
  SSL_SESSION_free(*ppSession);
  *ppSession = bOk ? SSL_get1_session(ssl) : nullptr;
  if (*ppSession && SSL_SESSION_is_resumable(*ppSession) != 1) {
    SSL_SESSION_free(*ppSession);
    *ppSession = nullptr;
  }
  SSL_free(ssl);
  return bOk;
}

// A client context of the site CA with the client certificate, in a library
// context of its own: each client thread stands for a client machine, and
// does not wait on the other threads' locks inside OpenSSL. It offers the
// key exchange groups the controller's own clients offer, not this
// machine's defaults.
struct CClientTls {
  OSSL_LIB_CTX* pLib = nullptr;
  SSL_CTX* pCtx = nullptr;
};

CClientTls MakeClientTls(const CTestPki& pki) {
  CClientTls tls;
  tls.pLib = OSSL_LIB_CTX_new();
  tls.pCtx = tls.pLib ? SSL_CTX_new_ex(tls.pLib, nullptr, TLS_client_method()) : nullptr;
  if (!tls.pCtx) return tls;
  SSL_CTX_set_min_proto_version(tls.pCtx, TLS1_2_VERSION);
  SSL_CTX_set_verify(tls.pCtx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set1_groups_list(tls.pCtx, "X25519:P-256") != 1 ||
      SSL_CTX_load_verify_locations(tls.pCtx, pki.caFile.c_str(), nullptr) != 1 ||
      SSL_CTX_use_certificate_chain_file(tls.pCtx, pki.good.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls.pCtx, pki.good.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(tls.pCtx);
    tls.pCtx = nullptr;
  }
  return tls;
}

void FreeClientTls(CClientTls& tls) {
  SSL_CTX_free(tls.pCtx);
  OSSL_LIB_CTX_free(tls.pLib);
  tls = CClientTls();
}

struct LoadResult {
  double dRequestsPerSecond = 0;
  double dP50Ms = 0;
  double dP99Ms = 0;
  // Processor time of the server for each answered request.
  double dCpuMicroseconds = 0;
  long nFailures = 0;
  // TLS: the share of the exchanges the controller resumed.
  double dResumed = 0;
};

// nClients threads, each: connect, send a request, read the reply, check it,
// close; again until the time is up. Each thread enciphers its request once
// a second, when the time stamp changes, so that the clients' own work stays
// small beside the servers'.
// With pTls every exchange is a TLS session of its own, thread i on the
// context i (modulo their number), resuming the session of its exchange
// before unless bFullHandshakes.
LoadResult RunLoad(unsigned nPort, pid_t server, int nClients, double dSeconds,
                   const std::vector<CClientTls>* pTls = nullptr, bool bFullHandshakes = false) {
  std::vector<std::vector<float>> latencies(static_cast<size_t>(nClients));
  std::atomic<long> nFailures{0};
  std::atomic<long> nResumed{0};
  std::atomic<int> nReady{0};
  std::atomic<bool> bGo{false};
  std::atomic<int64_t> endTicks{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(nClients));
  for (int i = 0; i < nClients; ++i) {
    threads.emplace_back([&, i] {
      BYTE request[PACKET_SIZE];
      BYTE reply[PACKET_SIZE];
      SSL_CTX* pMyTls = pTls ? (*pTls)[static_cast<size_t>(i) % pTls->size()].pCtx : nullptr;
      std::vector<float>& mine = latencies[static_cast<size_t>(i)];
      mine.reserve(static_cast<size_t>(dSeconds * 40000));
      std::time_t built = 0;
      unsigned nSequence = 0;
      long nMyFailures = 0;
      long nMyResumed = 0;
      SSL_SESSION* pSession = nullptr;
      ++nReady;
      while (!bGo.load(std::memory_order_acquire)) std::this_thread::yield();
      const Clock::time_point end{Clock::duration(endTicks.load())};
      for (;;) {
        const auto t0 = Clock::now();
        if (t0 >= end) break;
        const std::time_t now = std::time(nullptr);
        if (now != built) {
          CNotificationPacket::Build(request, kBody.data(), kBody.size(), 0, static_cast<DWORD>(now), 500);
          built = now;
        }
        const int fd = g_bOrdinaryClients ? Connect(nPort, 0, false)
                                          : Connect(nPort, SourceAddress(i, nSequence), true);
        bool bResumed = false;
        if (bFullHandshakes) {
          SSL_SESSION_free(pSession);
          pSession = nullptr;
        }
        const bool bExchanged = fd >= 0 && (pMyTls ? ExchangeTls(pMyTls, fd, request, reply, &pSession, &bResumed)
                                                 : SendAll(fd, request, sizeof request) &&
                                                       ReceiveAll(fd, reply, sizeof reply));
        if (bResumed) ++nMyResumed;
        const bool bOk = bExchanged && ReplyAccepted(reply, nSequence % kFullCheckEvery == 0);
        if (fd >= 0) ::close(fd);
        ++nSequence;
        if (!bOk) {
          ++nMyFailures;
          continue;
        }
        mine.push_back(std::chrono::duration<float, std::milli>(Clock::now() - t0).count());
      }
      nFailures += nMyFailures;
      nResumed += nMyResumed;
      SSL_SESSION_free(pSession);
    });
  }
  while (nReady.load() < nClients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double dCpuBefore = ProcessCpuMicroseconds(server);
  const auto start = Clock::now();
  endTicks = (start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dSeconds)))
                 .time_since_epoch()
                 .count();
  bGo.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  const double dElapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double dCpu = ProcessCpuMicroseconds(server) - dCpuBefore;
  std::vector<float> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  LoadResult r;
  r.nFailures = nFailures.load();
  if (!all.empty()) {
    r.dRequestsPerSecond = static_cast<double>(all.size()) / dElapsed;
    r.dCpuMicroseconds = dCpu / static_cast<double>(all.size());
    r.dResumed = static_cast<double>(nResumed.load()) / static_cast<double>(all.size());
    auto at = [&](size_t k) {
      std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
      return static_cast<double>(all[k]);
    };
    r.dP50Ms = at(all.size() / 2);
    r.dP99Ms = at(std::min(all.size() - 1, all.size() * 99 / 100));
  }
  return r;
}

// ------------------------------------------------------------ the baseline

// One connection's thread: read the request, check its magic words,
// decipher and parse it, answer with an accepted reply, close.
void* ServeOne(void* pArg) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(pArg));
  BYTE buf[PACKET_SIZE];
  if (ReceiveAll(fd, buf, sizeof buf)) {
    bool bMagic = true;
    for (int i = 0; i < 4; ++i) {
      bMagic = bMagic && GetPacketWord(buf, PACKET_OFFSET_MAGIC + 4 * static_cast<size_t>(i)) == PACKET_MAGIC[i];
    }
    CNotificationPacket request(buf, TRUE);
    const bool bOk = bMagic && request.m_bValid;
    CNotificationPacket reply(bOk ? "OK" : "Message is invalid", bOk);
    SendAll(fd, reply.GetBytes(), PACKET_SIZE);
  }
  ::close(fd);
  return nullptr;
}

// Accepts until the listening socket fails; a detached thread with a small
// stack per connection. Never returns normally: the process is ended by its
// parent.
[[noreturn]] void RunBaselineServer(int nReportFd) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAddress(INADDR_ANY, 0);
  socklen_t n = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || ::listen(fd, SOMAXCONN) != 0)
    _exit(1);
  const uint16_t nPort = ntohs(a.sin_port);
  if (::write(nReportFd, &nPort, sizeof nPort) != sizeof nPort) _exit(1);
  ::close(nReportFd);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  for (;;) {
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      _exit(2);
    }
    pthread_t t;
    if (pthread_create(&t, &attr, ServeOne, reinterpret_cast<void*>(static_cast<intptr_t>(client))) != 0)
      ::close(client);
  }
}

// The baseline in a child process, forked before this process starts any
// thread, so that it is a process of its own just as the controller is.
class CBaselineProcess {
 public:
  CBaselineProcess() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(fds[0]);
      RunBaselineServer(fds[1]);
    }
    ::close(fds[1]);
    uint16_t nPort = 0;
    if (m_pid > 0 && ::read(fds[0], &nPort, sizeof nPort) == sizeof nPort) m_nPort = nPort;
    ::close(fds[0]);
  }
  ~CBaselineProcess() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  CBaselineProcess(const CBaselineProcess&) = delete;
  CBaselineProcess& operator=(const CBaselineProcess&) = delete;
  unsigned Port() const { return m_nPort; }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  unsigned m_nPort = 0;
};

// ------------------------------------------------------------ machine state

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

// The connections to or from the two servers' ports the kernel still
// holds, listening sockets aside: all of them, and those in TIME_WAIT.
struct Leftovers {
  long nAll = 0;
  long nTimeWait = 0;
};

Leftovers ReadLeftovers(unsigned nPort1, unsigned nPort2) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  Leftovers r;
  auto ours = [&](const std::string& address) {
    const unsigned nPort = static_cast<unsigned>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    return nPort == nPort1 || nPort == nPort2;
  };
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state) || state == "0A") continue;
    if (!ours(local) && !ours(remote)) continue;
    ++r.nAll;
    if (state == "06") ++r.nTimeWait;
  }
  return r;
}

// Waits (up to 10 s) until the connections of earlier runs are gone: each
// run starts as the first one did. Sockets of other programs on the machine
// do not count.
void WaitForNoLeftovers(unsigned nPort1, unsigned nPort2) {
  for (int i = 0; i < 1000 && ReadLeftovers(nPort1, nPort2).nAll > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The rounds of one client count: each round measures both servers one
// right after the other.
struct Rounds {
  std::vector<LoadResult> results[2];  // [0] the controller, [1] the baseline
  std::vector<double> ratios;
};

// The round of the median rate.
LoadResult Median(std::vector<LoadResult> v) {
  std::sort(v.begin(), v.end(),
            [](const LoadResult& a, const LoadResult& b) { return a.dRequestsPerSecond < b.dRequestsPerSecond; });
  LoadResult r = v[v.size() / 2];
  r.nFailures = 0;
  for (const LoadResult& x : v) r.nFailures += x.nFailures;
  return r;
}

double MedianRatio(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void PrintRow(int nClients, const Rounds& rounds) {
  const LoadResult l = Median(rounds.results[0]), b = Median(rounds.results[1]);
  std::printf("%7d  %10.0f %8.3f %8.3f %6.0f  %10.0f %8.3f %8.3f %6.0f  %5.2f  %ld/%ld\n", nClients,
              l.dRequestsPerSecond, l.dP50Ms, l.dP99Ms, l.dCpuMicroseconds, b.dRequestsPerSecond, b.dP50Ms, b.dP99Ms,
              b.dCpuMicroseconds, MedianRatio(rounds.ratios), l.nFailures, b.nFailures);
}

}  // namespace

int main(int argc, char** argv) {
  double dSeconds = 1.5;
  int nRounds = 5;
  int nIdle = 1000;
  std::vector<int> clientCounts(std::begin(kClientCounts), std::end(kClientCounts));
  int nRatioClients = kRatioClients;
  for (int i = 1; i < argc; ++i) {
    const bool bValue = i + 1 < argc;
    if (!std::strcmp(argv[i], "--seconds") && bValue) dSeconds = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--rounds") && bValue) nRounds = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--idle") && bValue) nIdle = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--clients") && bValue) {
      nRatioClients = std::max(1, std::atoi(argv[++i]));
      clientCounts = {nRatioClients};
    }
    else if (!std::strcmp(argv[i], "--ordinary-clients")) g_bOrdinaryClients = true;
    else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--rounds N] [--idle N] [--clients N] [--ordinary-clients]\n", argv[0]);
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);

  CBaselineProcess baseline;
  if (baseline.Port() == 0) {
    std::fprintf(stderr, "the baseline server did not start\n");
    return 1;
  }
  CControllerRun controller;
  controller.WriteConfig("append 1\nconsole 0\nlogfile 1\ndebug 0\n");
  const CTestPki pki(controller.Root());
  controller.WriteSettings({"\"Settings strTlsCertificate\"=\"" + pki.server.cert + "\"",
                            "\"Settings strTlsKey\"=\"" + pki.server.key + "\"",
                            "\"Settings strTlsClientCA\"=\"" + pki.caFile + "\"",
                            "\"Settings strTlsCrl\"=\"" + pki.crlFile + "\"",
                            "\"Settings strTlsAllowedNames\"=\"dc01.corp.example\""});
  std::vector<CClientTls> tlsClients;
  for (int i = 0; i < kTlsClients; ++i) {
    tlsClients.push_back(MakeClientTls(pki));
    if (!tlsClients.back().pCtx) {
      std::fprintf(stderr, "the TLS client context could not be made\n");
      return 1;
    }
  }
  controller.Start({"-debug"});
  const unsigned nPort = static_cast<unsigned>(controller.WaitUntilListening());
  if (nPort == 0) {
    std::fprintf(stderr, "the controller did not start listening:\n%s\n", controller.OutputText().c_str());
    return 1;
  }

  // A short warm-up of each (first threads, caches, the log file), then
  // the starting state every run returns to.
  RunLoad(nPort, controller.Pid(), 4, 0.3);
  RunLoad(baseline.Port(), baseline.Pid(), 4, 0.3);
  WaitForNoLeftovers(nPort, baseline.Port());

  const size_t nCounts = clientCounts.size();
  std::vector<Rounds> rounds(nCounts);
  for (int nRound = 0; nRound < nRounds; ++nRound) {
    for (size_t c = 0; c < nCounts; ++c) {
      // Which server goes first alternates by round and by client count.
      LoadResult pair[2];
      for (int k = 0; k < 2; ++k) {
        const int nServer = (k + nRound + static_cast<int>(c)) % 2;
        WaitForNoLeftovers(nPort, baseline.Port());
        pair[nServer] = nServer == 0 ? RunLoad(nPort, controller.Pid(), clientCounts[c], dSeconds)
                                     : RunLoad(baseline.Port(), baseline.Pid(), clientCounts[c], dSeconds);
        rounds[c].results[nServer].push_back(pair[nServer]);
      }
      rounds[c].ratios.push_back(pair[1].dRequestsPerSecond > 0 ? pair[0].dRequestsPerSecond / pair[1].dRequestsPerSecond
                                                                : 0.0);
    }
  }
  // What the last run left behind, before anything is waited for.
  const Leftovers after = ReadLeftovers(nPort, baseline.Port());

  // TLS and plain clients of the controller, in rounds: resuming TLS
  // clients (kind 0), plain ones (1), TLS clients with full handshakes (2).
  Rounds tls, tlsFull;
  RunLoad(nPort, controller.Pid(), 4, 0.3, &tlsClients);
  for (int nRound = 0; nRound < nRounds; ++nRound) {
    LoadResult runs[3];
    for (int k = 0; k < 3; ++k) {
      const int nKind = (k + nRound) % 3;
      WaitForNoLeftovers(nPort, baseline.Port());
      runs[nKind] = RunLoad(nPort, controller.Pid(), kTlsClients, dSeconds, nKind == 1 ? nullptr : &tlsClients,
                            nKind == 2);
    }
    tls.results[0].push_back(runs[0]);
    tls.results[1].push_back(runs[1]);
    tlsFull.results[0].push_back(runs[2]);
    tlsFull.results[1].push_back(runs[1]);
    const double dPlain = runs[1].dRequestsPerSecond;
    tls.ratios.push_back(dPlain > 0 ? runs[0].dRequestsPerSecond / dPlain : 0.0);
    tlsFull.ratios.push_back(dPlain > 0 ? runs[2].dRequestsPerSecond / dPlain : 0.0);
  }
  for (CClientTls& tls : tlsClients) FreeClientTls(tls);

  // Idle clients: connected, sending nothing; each holds a connection
  // thread of the controller.
  long nPeakKiB = -1;
  long nThreads = -1;
  {
    std::vector<int> idle;
    idle.reserve(static_cast<size_t>(nIdle));
    for (int i = 0; i < nIdle; ++i) {
      const int fd = Connect(nPort, 0, false);
      if (fd >= 0) idle.push_back(fd);
    }
    const pid_t pid = controller.Pid();
    const long nBase = ProcessStatus(pid, "Threads");
    for (int i = 0; i < 200 && ProcessStatus(pid, "Threads") < nBase + static_cast<long>(idle.size()) - 5; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    nThreads = ProcessStatus(pid, "Threads");
    nPeakKiB = ProcessStatus(pid, "VmHWM");
    for (int fd : idle) ::close(fd);
  }
  controller.Signal(SIGINT);
  controller.Wait(std::chrono::seconds(10));

  std::printf("%s clients, medians of %d rounds of %.1f s; left by the last run: %ld connections, %ld in TIME_WAIT\n",
              g_bOrdinaryClients ? "ordinary" : "spread, abortive", nRounds, dSeconds, after.nAll, after.nTimeWait);
  std::printf("%7s  %-35s  %-35s\n", "", "listener", "baseline");
  std::printf("%7s  %10s %8s %8s %6s  %10s %8s %8s %6s  %5s  %s\n", "clients", "requests/s", "p50 ms", "p99 ms",
              "cpu us", "requests/s", "p50 ms", "p99 ms", "cpu us", "ratio", "failures");
  size_t nRatioRow = 0;
  for (size_t c = 0; c < nCounts; ++c) {
    PrintRow(clientCounts[c], rounds[c]);
    if (clientCounts[c] == nRatioClients) nRatioRow = c;
  }
  std::printf("controller peak memory with %d idle connections (%ld threads): %.1f MiB\n", nIdle, nThreads,
              static_cast<double>(nPeakKiB) / 1024.0);
  std::printf("ratio: listener/baseline = %.2f\n", MedianRatio(rounds[nRatioRow].ratios));
  std::printf("\n%7s  %-35s  %-35s\n", "", "listener, TLS resuming", "listener, plain");
  PrintRow(kTlsClients, tls);
  std::printf("%7s  %-35s  %-35s\n", "", "listener, TLS full handshakes", "listener, plain");
  PrintRow(kTlsClients, tlsFull);
  std::printf("TLS sessions resumed: %.0f%% of the resuming clients' requests\n", 100.0 * Median(tls.results[0]).dResumed);
  std::printf("ratio: listener-tls/listener-plain = %.2f\n", MedianRatio(tls.ratios));
  std::printf("ratio: listener-tls-full/listener-plain = %.2f\n", MedianRatio(tlsFull.ratios));
  return 0;
}
