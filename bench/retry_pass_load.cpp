// The listener while a retry pass works through a long list for agents that
// do not answer.
//
// The agents live on a black-holed address: a network namespace of this
// program's own, reached through a veth pair, whose nftables drop every
// packet that comes in, so that every connect waits out the agent connect
// limit (2 s here). The retry file is written before the controller starts,
// under the key the controller derives for the run's registry file.
//
// First, 10,000 entries for one agent: the time of one pass, from its first
// connect to its block in the log, in connect limits. Then the same with the
// 10,000 entries past their give-up time and one more entry, due, that the
// pass tries first.
//
// Then, 10,000 entries spread over --agents agents (ports of the black-holed
// address), so that a pass lasts several connect limits, and in each round:
// 32 clients send accepted requests (flags 0) to that controller from the
// start of a pass to its end, then to a controller with an empty list for
// as long. The median of the rounds' ratios is the last line:
//   ratio: listener-during-retry/idle = X.XX
//
// Needs root, ip and nft.
//
//   bench_retry_pass_load [--rounds N] [--clients N] [--agents N] [--entries N]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/SocketIo.h"
#include "listener/NotificationPacket.h"
#include "listener/RetryList.h"
#include "platform/Registry.h"
#include "platform/Socket.h"
#include "platform/Text.h"
#include "support/RegistryKey.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/ControllerRun.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kConnectLimitSeconds = 2;
constexpr int kFirstAgentPort = 4100;

const std::string kBody =
    "@USERNAME loadtest\n@SYSTEM CORP\n@PASSWORD Load-Pa55word\n@TIMESTAMP 2026-12-18 10:00:00\n"
    "@HOSTNAME DC01\n@HOSTTYPE DC\n@HOSTUSER SYSTEM\n@CHANGE 1\n";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs ip (Debian package iproute2) with the arguments, nft through it, to
// its end within a minute (killed beyond it); true when it ended with 0.
// Its output goes where this program's goes, or with bQuiet nowhere.
bool RunIp(std::vector<std::string> args, bool bQuiet = false) {
  args.insert(args.begin(), "/bin/ip");
  const std::vector<std::string> env = ChildEnvironment({}, {});
  pid_t pid = bQuiet ? SpawnChild(args, env, "/dev/null", true) : SpawnChildOn(args, env, -1, 1, 2);
  if (pid <= 0) return false;
  const int status = WaitChild(pid, std::chrono::minutes(1));
  if (status < 0) {
    KillChild(pid);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A network namespace with one address, reached from here through a veth
// pair, dropping every packet that comes in. Names and the /30 come from
// this process's id, so that runs side by side do not meet.
class CBlackHole {
 public:
  CBlackHole() {
    RemoveLeftOvers();
    const unsigned n = static_cast<unsigned>(getpid());
    m_strNamespace = "credflow-rb-" + std::to_string(n);
    m_strHostLink = "cfrb" + std::to_string(n % 100000) + "h";
    const std::string strPeer = "cfrb" + std::to_string(n % 100000) + "n";
    const unsigned nNet = (n % 16384) * 4;  // a /30 inside 198.18.0.0/16
    const std::string strPrefix = "198.18." + std::to_string(nNet / 256) + ".";
    const std::string strHost = strPrefix + std::to_string(nNet % 256 + 1);
    m_strAddress = strPrefix + std::to_string(nNet % 256 + 2);
    const std::string strPeerMac = "02:cf:72:62:00:02";
    m_bMade = RunIp({"netns", "add", m_strNamespace});
    if (!m_bMade) return;
    m_bReady = RunIp({"link", "add", m_strHostLink, "type", "veth", "peer", "name", strPeer}) &&
               RunIp({"link", "set", strPeer, "address", strPeerMac}) &&
               RunIp({"link", "set", strPeer, "netns", m_strNamespace});
    if (m_bReady) {
      // No IPv6 on the host's end and a fixed neighbour entry, so no
      // address resolution: the only packets sent into the namespace are
      // the controller's connects, which is how the start of a pass is seen.
      WriteText("/proc/sys/net/ipv6/conf/" + m_strHostLink + "/disable_ipv6", "1\n");
      m_bReady = RunIp({"addr", "add", strHost + "/30", "dev", m_strHostLink}) &&
                 RunIp({"link", "set", m_strHostLink, "up"}) &&
                 RunIp({"neigh", "replace", m_strAddress, "lladdr", strPeerMac, "dev", m_strHostLink, "nud",
                          "permanent"}) &&
                 RunIp({"-n", m_strNamespace, "addr", "add", m_strAddress + "/30", "dev", strPeer}) &&
                 RunIp({"-n", m_strNamespace, "link", "set", strPeer, "up"}) &&
                 RunIp({"netns", "exec", m_strNamespace, "nft", "add", "table", "inet", "blackhole"}) &&
                 RunIp({"netns", "exec", m_strNamespace, "nft", "add", "chain", "inet", "blackhole", "input",
                          "{ type filter hook input priority 0; policy drop; }"});
    }
  }
  ~CBlackHole() {
    // Deleting the namespace deletes its end of the pair, and with it ours.
    if (m_bMade) RunIp({"netns", "del", m_strNamespace}, true);
    RunIp({"link", "del", m_strHostLink}, true);
  }
  CBlackHole(const CBlackHole&) = delete;
  CBlackHole& operator=(const CBlackHole&) = delete;

  bool IsReady() const { return m_bReady; }
  const std::string& Address() const { return m_strAddress; }
  // Packets sent from here into the namespace so far.
  long SentPackets() const {
    std::ifstream f("/sys/class/net/" + m_strHostLink + "/statistics/tx_packets");
    long n = -1;
    f >> n;
    return n;
  }

 private:
  // The namespaces of runs that were killed before they could remove them.
  static void RemoveLeftOvers() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
      const std::string strName = e.path().filename().string();
      const std::string strPrefix = "credflow-rb-";
      if (strName.rfind(strPrefix, 0) != 0) continue;
      const long nPid = std::atol(strName.c_str() + strPrefix.size());
      if (nPid <= 0 || kill(static_cast<pid_t>(nPid), 0) == 0 || errno != ESRCH) continue;
      RunIp({"netns", "del", strName}, true);
      RunIp({"link", "del", "cfrb" + std::to_string(nPid % 100000) + "h"}, true);
    }
  }

  std::string m_strNamespace;
  std::string m_strHostLink;
  std::string m_strAddress;
  bool m_bMade = false;
  bool m_bReady = false;
};

// A controller in its own install tree, with the agent limits and the retry
// values set, and nEntries queued for nAgents agents on strAddress before
// it starts.
class CRetryController {
 public:
  // bExpired: the entries were queued long before the give-up time, all
  // but one more, queued now for the first agent, which the pass tries
  // first: its connect shows the pass's start.
  CRetryController(const std::string& strAddress, int nEntries, int nAgents, bool bExpired = false) {
    m_run.WriteConfig("append 1\nconsole 0\nlogfile 1\ndebug 0\n");
    m_run.WriteSettings({"\"Settings m_nAgentConnectTimeout\"=dword:" + Hex(kConnectLimitSeconds),
                         "\"Settings m_nAgentReplyTimeout\"=dword:" + Hex(kConnectLimitSeconds)});
    const std::string strRegistry = (m_run.Module() / "registry.reg").string();
    ::setenv("CREDFLOW_REGISTRY", strRegistry.c_str(), 1);
    RegSetFilePath(FromUtf8(strRegistry));
    CRegistryKey& key = GetProductRegistryKey();
    key.SetPath(HKEY_LOCAL_MACHINE, kProductKeyPath);
    key.SetDWORD(u"Retry-Failed-Connex", 1);
    // Every pass tries every agent again; nothing is given up.
    key.SetDWORD(u"Retry-Every-Minutes", 0);
    key.SetDWORD(u"Retry-Give-Up-Hours", bExpired ? 1 : 100000);
    if (nEntries > 0) {
      CString strProblem;
      std::unique_ptr<CRetryStore> pStore = MakeRetryStore(&strProblem);
      if (!pStore) {
        std::fprintf(stderr, "no retry store: %s\n", ToUtf8(strProblem).c_str());
        std::exit(1);
      }
      const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
      const int nAll = nEntries + (bExpired ? 1 : 0);
      std::vector<std::unique_ptr<CRetryEntry>> entries;
      for (int i = 0; i < nAll; ++i) {
        auto e = std::make_unique<CRetryEntry>();
        const CString strUser = FromUtf8("CORP\\user" + std::to_string(i));
        const CString strPassword = FromUtf8("Queued-Pa55-" + std::to_string(i));
        e->m_strAddress = FromUtf8(strAddress);
        e->m_nPort = kFirstAgentPort + i % nAgents;
        e->m_strLabel = FromUtf8("Agent " + std::to_string(e->m_nPort));
        e->m_strUserName = strUser;
        e->m_astrMasks = {strPassword};
        e->m_astrScript = {CString(u"ChangePassword(\"") + strUser + u"\", \"" + strPassword + u"\");"};
        e->m_tQueued = e->m_tLastAttempt = bExpired && i < nEntries ? now - 86400 : now;
        entries.push_back(std::move(e));
      }
      CRetryList list;
      list.SetStore(std::move(pStore));
      list.QueueAll(std::move(entries));
    }
    m_run.Start({"-debug"});
    m_nPort = static_cast<UINT>(m_run.WaitUntilListening());
    if (m_nPort == 0) {
      std::fprintf(stderr, "the controller did not start listening:\n%s\n", m_run.OutputText().c_str());
      std::exit(1);
    }
  }
  ~CRetryController() {
    m_run.Signal(SIGINT);
    m_run.Wait(std::chrono::seconds(20));
  }

  UINT Port() const { return m_nPort; }
  fs::path LogFile() const { return m_run.Module() / "KOR CredFlow Logfile.txt"; }
  std::string Log() const { return CControllerRun::ReadText(LogFile()); }
  // Retry passes that reached the log so far. The log is read from where
  // the last call stopped, so that asking often costs little under load.
  int Passes() {
    std::ifstream f(LogFile(), std::ios::binary);
    f.seekg(static_cast<std::streamoff>(m_nRead));
    std::string more((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Only whole lines: a line being written is read again next time.
    const size_t nEnd = more.rfind('\n');
    if (nEnd == std::string::npos) return m_nPasses;
    more.resize(nEnd + 1);
    m_nRead += more.size();
    m_nPasses += Count(more, ": Retrying\r\n");
    m_nAttempts += Count(more, "Error establishing connection");
    return m_nPasses;
  }
  // The failed connects the log shows so far.
  int Attempts() {
    Passes();
    return m_nAttempts;
  }

  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }

 private:
  static std::string Hex(int n) {
    char sz[16];
    std::snprintf(sz, sizeof sz, "%08x", n);
    return sz;
  }
  CControllerRun m_run;
  UINT m_nPort = 0;
  size_t m_nRead = 0;
  int m_nPasses = 0;
  int m_nAttempts = 0;
};

// One request on a connection of its own, as the password-filter clients
// send them; true when it was accepted.
bool OneRequest(UINT nPort) {
  BYTE request[PACKET_SIZE];
  BYTE reply[PACKET_SIZE];
  CNotificationPacket::Build(request, kBody.data(), kBody.size(), 0, static_cast<DWORD>(std::time(nullptr)), 500);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  SOCKADDR_IN a{};
  a.sin_family = AF_INET;
  a.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<WORD>(nPort));
  if (connect(s, reinterpret_cast<const SOCKADDR*>(&a), sizeof a) != 0) return false;
  if (!SendAll(s, request, sizeof request) || !ReceiveAll(s, reply, sizeof reply)) return false;
  CNotificationPacket answer(reply, FALSE);
  return answer.m_bValid && answer.GetFlags() == PACKET_REPLY_ACCEPTED &&
         std::memcmp(reply + PACKET_OFFSET_BODY, "OK", 3) == 0;
}

struct LoadResult {
  double dRequestsPerSecond = 0;
  double dSeconds = 0;
  long nFailures = 0;
};

// nClients threads send requests one after the other until bDone says so;
// bDone is asked every 10 ms by the calling thread.
template <typename Done>
LoadResult RunLoad(UINT nPort, int nClients, Done bDone) {
  std::atomic<bool> bStop{false};
  std::atomic<long> nDone{0}, nFailures{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < nClients; ++i) {
    threads.emplace_back([&] {
      while (!bStop.load()) {
        if (OneRequest(nPort)) ++nDone;
        else ++nFailures;
      }
    });
  }
  while (!bDone()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const long nCounted = nDone.load();
  const auto end = Clock::now();
  bStop = true;
  for (auto& t : threads) t.join();
  LoadResult r;
  r.dSeconds = Seconds(end - start);
  r.dRequestsPerSecond = r.dSeconds > 0 ? static_cast<double>(nCounted) / r.dSeconds : 0;
  r.nFailures = nFailures.load();
  return r;
}

// Waits until the controller sends its first packet into the black hole:
// the first connect of a pass. The time it was seen, or nothing after the
// limit.
std::optional<Clock::time_point> WaitForPassStart(const CBlackHole& hole, std::chrono::seconds limit) {
  const long nBefore = hole.SentPackets();
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (hole.SentPackets() != nBefore) return Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  int nRounds = 3;
  int nClients = 32;
  int nAgents = 5;
  int nEntries = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) nRounds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--clients")) nClients = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--agents")) nAgents = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--entries")) nEntries = std::max(1, std::atoi(argv[i + 1]));
  }
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 0), &wsa);

  CBlackHole hole;
  if (!hole.IsReady()) {
    std::fprintf(stderr, "the black-holed namespace could not be made (needs root, ip and nft)\n");
    return 1;
  }
  const auto passLimit = std::chrono::seconds(30 + 4 * kConnectLimitSeconds * nAgents);

  // One agent: one pass, alone.
  double dOnePass = 0;
  int nOneAttempts = 0;
  {
    CRetryController one(hole.Address(), nEntries, 1);
    const auto started = WaitForPassStart(hole, std::chrono::seconds(60));
    if (!started) {
      std::fprintf(stderr, "no retry pass began:\n%s\n", one.Log().c_str());
      return 1;
    }
    while (one.Passes() == 0 && Clock::now() - *started < passLimit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    dOnePass = Seconds(Clock::now() - *started);
    nOneAttempts = one.Attempts();
    if (one.Passes() == 0) {
      std::fprintf(stderr, "the pass did not end:\n%s\n", one.Log().c_str());
      return 1;
    }
  }

  // Every entry given up at once, after one connect.
  double dGiveUpPass = 0;
  {
    CRetryController expired(hole.Address(), nEntries, 1, true);
    const auto started = WaitForPassStart(hole, std::chrono::seconds(60));
    if (!started) {
      std::fprintf(stderr, "no retry pass began:\n%s\n", expired.Log().c_str());
      return 1;
    }
    while (expired.Passes() == 0 && Clock::now() - *started < passLimit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    dGiveUpPass = Seconds(Clock::now() - *started);
    if (expired.Passes() == 0) {
      std::fprintf(stderr, "the pass did not end\n");
      return 1;
    }
  }

  CRetryController busy(hole.Address(), nEntries, nAgents);
  CRetryController idle(hole.Address(), 0, 1);
  std::vector<double> ratios;
  std::printf("%d entries for %d agents on the black-holed %s, connect limit %d s, %d clients\n", nEntries, nAgents,
              hole.Address().c_str(), kConnectLimitSeconds, nClients);
  for (int r = 0; r < nRounds; ++r) {
    // The pass begins once the listener has seen no connection for a while.
    const int nPassesBefore = busy.Passes();
    const auto started = WaitForPassStart(hole, std::chrono::seconds(60));
    if (!started) {
      std::fprintf(stderr, "no retry pass began:\n%s\n", busy.Log().c_str());
      return 1;
    }
    const LoadResult during = RunLoad(busy.Port(), nClients, [&] {
      return busy.Passes() > nPassesBefore || Clock::now() - *started > passLimit;
    });
    if (busy.Passes() == nPassesBefore) {
      std::fprintf(stderr, "the pass did not end\n");
      return 1;
    }
    // The same time on the controller with an empty list; meanwhile a
    // request a second keeps the other from starting its next pass.
    std::atomic<bool> bQuiet{false};
    std::thread keeper([&] {
      while (!bQuiet.load()) {
        OneRequest(busy.Port());
        for (int i = 0; i < 100 && !bQuiet.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const auto idleStart = Clock::now();
    const LoadResult empty = RunLoad(idle.Port(), nClients, [&] { return Seconds(Clock::now() - idleStart) >= during.dSeconds; });
    bQuiet = true;
    keeper.join();
    const double dRatio = empty.dRequestsPerSecond > 0 ? during.dRequestsPerSecond / empty.dRequestsPerSecond : 0;
    ratios.push_back(dRatio);
    std::printf("round %d: pass %.2f s (%.1f connect limits): %9.1f requests/s, empty list %9.1f requests/s, "
                "failures %ld/%ld, ratio %.2f\n",
                r + 1, during.dSeconds, during.dSeconds / kConnectLimitSeconds, during.dRequestsPerSecond,
                empty.dRequestsPerSecond, during.nFailures, empty.nFailures, dRatio);
    std::fflush(stdout);
  }
  std::printf("one agent, %d entries: pass %.2f s = %.1f connect limits, %d connect attempt(s)\n", nEntries, dOnePass,
              dOnePass / kConnectLimitSeconds, nOneAttempts);
  std::printf("one agent, %d entries given up: pass %.2f s = %.1f connect limits\n", nEntries, dGiveUpPass,
              dGiveUpPass / kConnectLimitSeconds);
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratio: listener-during-retry/idle = %.2f\n", ratios[ratios.size() / 2]);
  return 0;
}
