// Accepted changes across kills: the controller SIGKILLed at each step of a
// delivery and started again, and a chaos run in which the controller and
// the agents are killed, stopped and started at random moments while several
// clients send changes. Every change a client was told "accepted" reaches
// every agent, and the newest one is what each agent holds at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <random>
#include <set>

#include "tests/forwarding/ForwardingFixture.h"

namespace {

// A listening socket on a loopback address and a free port.
int Listen(const std::string& strAddress, int nBacklog, int& nPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, strAddress.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, nBacklog) != 0) std::abort();
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  nPort = ntohs(a.sin_port);
  return fd;
}

// An agent's address where the controller's connect hangs: the listener's
// queue is full and never accepted from, so that the system drops every
// further connection request.
class CHungConnect {
 public:
  explicit CHungConnect(const std::string& strAddress) {
    m_fd = Listen(strAddress, 0, m_nPort);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(m_nPort));
    ::inet_pton(AF_INET, strAddress.c_str(), &a.sin_addr);
    for (int i = 0; i < 3; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      m_fillers.push_back(c);
    }
  }
  ~CHungConnect() { Close(); }
  void Close() {
    for (int c : m_fillers) ::close(c);
    m_fillers.clear();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  int Port() const { return m_nPort; }

 private:
  int m_fd = -1;
  int m_nPort = 0;
  std::vector<int> m_fillers;
};

// An agent that accepts and never answers.
class CHungReply {
 public:
  explicit CHungReply(const std::string& strAddress) {
    m_fd = Listen(strAddress, 16, m_nPort);
    m_thread = std::thread([this] {
      for (;;) {
        const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard<std::mutex> l(m_lock);
        m_held.push_back(c);
      }
    });
  }
  ~CHungReply() { Close(); }
  void Close() {
    if (m_fd < 0) return;
    ::shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    ::close(m_fd);
    m_fd = -1;
    std::lock_guard<std::mutex> l(m_lock);
    for (int c : m_held) ::close(c);
    m_held.clear();
  }
  int Port() const { return m_nPort; }
  bool WaitAccepted(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard<std::mutex> l(m_lock);
        if (!m_held.empty()) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  int m_fd = -1;
  int m_nPort = 0;
  std::thread m_thread;
  std::mutex m_lock;
  std::vector<int> m_held;
};

class DeliveryKill : public ForwardingEndToEnd {
 protected:
  enum class Moment { kMainAnalysis, kHungConnect, kHungReply, kDelivered };

  // The controller is killed at the moment given while it delivers one
  // change to two agents: H (on 127.0.0.3, the one that hangs) and A. After
  // the restart H is a real agent on the same port, and both get the change.
  void KillAt(Moment moment) {
    SetValue(kSettingsKey, "Settings m_nAgentConnectTimeout", 5);
    SetValue(kSettingsKey, "Settings m_nAgentReplyTimeout", 5);
    CAgentRun h("127.0.0.3", kKeys);
    h.SetEnv("CREDFLOW_TEST_ACCOUNTS", Accounts(h).string());
    m_extraAgents.push_back(&h);
    std::unique_ptr<CHungConnect> pConnect;
    std::unique_ptr<CHungReply> pReply;
    int nPort = 0;
    if (moment == Moment::kHungConnect) {
      pConnect = std::make_unique<CHungConnect>("127.0.0.3");
      nPort = pConnect->Port();
    } else if (moment == Moment::kHungReply) {
      pReply = std::make_unique<CHungReply>("127.0.0.3");
      nPort = pReply->Port();
    } else {
      ASSERT_TRUE(h.Start()) << h.OutputText();
      nPort = h.Port();
    }
    UseTable({{"127.0.0.3", nPort, "Agent H"}, {m_a.Address(), m_a.Port(), "Agent A"}});
    if (moment == Moment::kMainAnalysis) {
      // A main analysis that takes its time.
      const fs::path main = m_run.Module() / "Scripts" / "Main_Analysis.txt";
      const std::string text = CControllerRun::ReadText(main);
      std::ofstream(main, std::ios::trunc) << "select(undef, undef, undef, 3);\n" << text;
    }
    StartController();
    const std::string pw = "K1lled-Pa55";
    ASSERT_EQ(Forward("alice", pw), 0);
    switch (moment) {
      case Moment::kMainAnalysis:
        std::this_thread::sleep_for(1s);
        break;
      case Moment::kHungConnect:
        std::this_thread::sleep_for(1500ms);
        break;
      case Moment::kHungReply:
        ASSERT_TRUE(pReply->WaitAccepted(30s));
        std::this_thread::sleep_for(300ms);
        break;
      case Moment::kDelivered:
        ASSERT_TRUE(WaitForAccount(h, "alice", pw)) << m_run.OutputText();
        ASSERT_TRUE(WaitForAccount(m_a, "alice", pw));
        break;
    }
    m_run.Signal(SIGKILL);
    m_run.Wait(10s);
    // Kept: on the agents, or in the file.
    std::string listing;
    const int nQueued = RetryCount(&listing);
    ASSERT_GE(nQueued, 0) << listing;
    if (moment != Moment::kDelivered) {
      EXPECT_TRUE(nQueued > 0 || listing.find("Accepted ....: 1") != std::string::npos) << listing;
    }
    if (pConnect) pConnect->Close();
    if (pReply) pReply->Close();
    if (!h.IsRunning()) {
      h.SetPort(nPort);
      ASSERT_TRUE(h.Start()) << h.OutputText();
    }
    StartController();
    EXPECT_TRUE(WaitForAccount(h, "alice", pw)) << m_run.OutputText();
    EXPECT_TRUE(WaitForAccount(m_a, "alice", pw)) << m_run.OutputText();
    EXPECT_TRUE(WaitForRetryCount(0)) << m_run.OutputText();
    StopController();
    ExpectNoPasswordAnywhere({pw});
    m_extraAgents.clear();
  }
};

TEST_F(DeliveryKill, SigkillDuringTheMainAnalysisRunsItAgainAfterTheRestart) { KillAt(Moment::kMainAnalysis); }
TEST_F(DeliveryKill, SigkillDuringAHungConnectDeliversAfterTheRestart) { KillAt(Moment::kHungConnect); }
TEST_F(DeliveryKill, SigkillDuringAHungReplyDeliversAfterTheRestart) { KillAt(Moment::kHungReply); }
TEST_F(DeliveryKill, SigkillAfterTheDeliveryLeavesNothingBehind) { KillAt(Moment::kDelivered); }

// The chaos run: the controller, two credflow-agent processes on one address
// and a third agent; clients sending a stream of changes for their users;
// kills, stops and restarts at random moments. Bounded to about a minute.
TEST_F(DeliveryKill, ChaosRunEndsWithTheNewestPasswordOnEveryAgent) {
  const unsigned seed = std::random_device()();
  std::printf("chaos: seed %u\n", seed);
  std::mt19937 rng(seed);
  SetValue(kSettingsKey, "Settings m_nAgentReplyTimeout", 5);
  CAgentRun c(m_a.Address(), kKeys);  // the second agent on 127.0.0.1
  c.SetEnv("CREDFLOW_TEST_ACCOUNTS", Accounts(c).string());
  m_extraAgents.push_back(&c);
  CAgentRun* const agents[] = {&m_a, &c, &m_b};
  ASSERT_TRUE(c.Start()) << c.OutputText();
  UseTable({{m_a.Address(), m_a.Port(), "Agent A1"},
            {c.Address(), c.Port(), "Agent A2"},
            {m_b.Address(), m_b.Port(), "Agent B"}});
  StartController();

  constexpr int kClients = 3, kUsersPerClient = 2;
  std::mutex lock;
  std::map<std::string, int> lastAccepted;  // user -> number of the newest accepted change
  std::atomic<bool> bStop{false};
  std::atomic<int> nChanges{0}, nRefused{0};
  std::atomic<int> nPort{m_port};
  auto password = [](const std::string& user, int n) { return "Chaos-" + user + "-" + std::to_string(n); };
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      // Each client has users of its own, so that the order of its changes
      // for a user is the order the controller accepts them in. A change
      // that is not answered "accepted" is sent again, as a client does.
      std::mt19937 local(seed + static_cast<unsigned>(t));
      int n = 0;
      while (!bStop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + local() % 100));
        const std::string user =
            "user" + std::to_string(t * kUsersPerClient + static_cast<int>(local() % kUsersPerClient));
        ++n;
        while (!bStop.load()) {
          CResult r = Admin({"notify", "--port", std::to_string(nPort.load()), "--user", user, "--system", "CORP",
                             "--forward", "--timeout", "5"},
                            password(user, n) + "\n");
          if (r.code == 0) {
            std::lock_guard<std::mutex> l(lock);
            lastAccepted[user] = n;
            ++nChanges;
            break;
          }
          ++nRefused;
          std::this_thread::sleep_for(50ms);
        }
      }
    });
  }

  // The chaos itself: a random event every 0.3 to 1.5 seconds for 20 s.
  int nControllerKills = 0, nAgentKills = 0, nAgentStops = 0;
  std::set<CAgentRun*> paused;
  const auto chaosEnd = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < chaosEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1200));
    CAgentRun* pAgent = agents[rng() % 3];
    switch (rng() % 4) {
      case 0:
        m_run.Signal(SIGKILL);
        m_run.Wait(10s);
        ++nControllerKills;
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 500));
        StartController();
        nPort = m_port;
        break;
      case 1:
        pAgent->Resume();
        paused.erase(pAgent);
        pAgent->Kill();
        ++nAgentKills;
        break;
      case 2:
        if (pAgent->IsRunning() && paused.insert(pAgent).second) {
          pAgent->Pause();
          ++nAgentStops;
        }
        break;
      default:
        // Back: stopped agents go on, killed ones start again.
        for (CAgentRun* p : agents) {
          if (paused.erase(p)) p->Resume();
          if (!p->IsRunning()) {
            EXPECT_TRUE(p->Start()) << p->OutputText();
          }
        }
        break;
    }
  }
  bStop = true;
  for (std::thread& t : clients) t.join();
  // Every agent back; the controller killed once more and started, so that
  // what waits for its next attempt is due at once.
  for (CAgentRun* p : agents) {
    if (paused.erase(p)) p->Resume();
    if (!p->IsRunning()) {
      EXPECT_TRUE(p->Start()) << p->OutputText();
    }
  }
  m_run.Signal(SIGKILL);
  m_run.Wait(10s);
  ++nControllerKills;
  const auto drainStart = std::chrono::steady_clock::now();
  StartController();

  // Drained: every agent holds every user's newest password.
  auto lastOn = [&](const CAgentRun& agent, const std::string& user) {
    std::string last;
    for (const std::string& line : AccountLines(agent)) {
      if (line.compare(0, user.size() + 1, user + " ") == 0) last = line.substr(user.size() + 1);
    }
    return last;
  };
  // The number of a user's change that a line holds; 0 for none. One sent
  // again and again but never answered may still have been kept, and may be
  // delivered: a number above the last accepted one is no fault.
  std::map<std::string, std::pair<std::string, int>> numberOf;  // digest -> user, number
  for (const auto& [user, n] : lastAccepted) {
    for (int i = 1; i <= n + 1; ++i) numberOf[Md5Hex(password(user, i))] = {user, i};
  }
  auto numberOnAgent = [&](const CAgentRun& agent, const std::string& user) {
    auto it = numberOf.find(lastOn(agent, user));
    return it == numberOf.end() ? 0 : it->second.second;
  };
  auto drained = [&] {
    for (const auto& [user, n] : lastAccepted) {
      for (const CAgentRun* p : agents) {
        if (numberOnAgent(*p, user) < n) return false;
      }
    }
    return RetryCount() == 0;
  };
  const auto drainLimit = drainStart + 40s;
  while (!drained() && std::chrono::steady_clock::now() < drainLimit) std::this_thread::sleep_for(200ms);
  const double drainSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - drainStart).count();

  // The figures, then the verdict: stale (an older password last) or missing.
  int nDeliveries = 0, nDuplicates = 0, nOutOfOrder = 0, nStale = 0, nMissing = 0;
  for (const CAgentRun* p : agents) {
    std::map<std::string, std::set<int>> seen;
    std::map<std::string, int> highest;
    for (const std::string& line : AccountLines(*p)) {
      const size_t blank = line.find(' ');
      auto it = numberOf.find(line.substr(blank + 1));
      if (it == numberOf.end()) continue;
      ++nDeliveries;
      const auto& [user, i] = it->second;
      if (!seen[user].insert(i).second) ++nDuplicates;
      if (i < highest[user]) ++nOutOfOrder;
      highest[user] = std::max(highest[user], i);
    }
    for (const auto& [user, n] : lastAccepted) {
      const int nOn = numberOnAgent(*p, user);
      if (nOn == 0) {
        ++nMissing;
      } else if (nOn < n) {
        ++nStale;
        std::printf("chaos: stale on %s:%d for %s: %d, accepted %d\n", p->Address().c_str(), p->Port(), user.c_str(),
                    nOn, n);
      }
    }
  }
  std::printf(
      "chaos: seed %u, %d changes accepted (%d sends refused or unanswered), %d deliveries (%d again), "
      "%d controller kills, %d agent kills, %d agent stops, drain %.1f s, %d out of order, %d stale, %d missing\n",
      seed, nChanges.load(), nRefused.load(), nDeliveries, nDuplicates, nControllerKills, nAgentKills, nAgentStops,
      drainSeconds, nOutOfOrder, nStale, nMissing);
  EXPECT_GT(nChanges.load(), 0);
  EXPECT_EQ(nStale, 0) << "seed " << seed;
  EXPECT_EQ(nMissing, 0) << "seed " << seed;
  if (nStale + nMissing > 0) {
    std::istringstream log(m_run.LogText());
    for (std::string line; std::getline(log, line);) {
      if (line.find("Error .:") != std::string::npos || line.find("Retry list") != std::string::npos ||
          line.find("Retrying") != std::string::npos || line.find("Retry .:") != std::string::npos)
        std::printf("%s\n", line.c_str());
    }
  }
  EXPECT_EQ(RetryCount(), 0);
  StopController();

  std::vector<std::string> passwords;
  for (const auto& [user, n] : lastAccepted) {
    for (int i = 1; i <= n + 1; ++i) passwords.push_back(password(user, i));
  }
  ExpectNoPasswordAnywhere(passwords);
  m_extraAgents.clear();
}

}  // namespace
