// The order rule of the deliveries, with agents played in the test and the
// list's clock in the test's hands: for each agent and user, the password the
// agent holds at the end is the newest one accepted, whatever the order in
// which main analyses end, deliveries and retry passes run, agents fail or
// hang, and the list is read back from its journal in between.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "processing/Forwarding.h"
#include "tests/retry/RetryTestEnv.h"

using namespace retrytest;

namespace {

using namespace std::chrono_literals;

// Agents played in the test, by port on one address: each keeps the last
// password it was given per user and can be up, down or hung (a hung agent
// holds every delivery until it is released, then takes it).
class CPlayedAgents {
 public:
  enum State { kUp, kDown, kHung };

  CRetryOutcome Deliver(const CRetryEntry& agent) {
    const std::string user = ToUtf8(agent.m_strUserName);
    const std::string pw = ToUtf8(agent.m_astrScript.at(0));
    std::unique_lock<std::mutex> l(m_lock);
    ++m_held[agent.m_nPort];
    m_changed.notify_all();
    m_changed.wait(l, [&] { return m_state[agent.m_nPort] != kHung; });
    --m_held[agent.m_nPort];
    CRetryOutcome o;
    if (m_state[agent.m_nPort] == kDown) {
      o.bUnreachable = TRUE;
      o.strError = u"Connect failure: Connection refused";
      return o;
    }
    m_got[agent.m_nPort][user] = pw;
    m_history[agent.m_nPort][user].push_back(pw);
    o.bDelivered = TRUE;
    return o;
  }
  void Set(int nPort, State state) {
    std::lock_guard<std::mutex> l(m_lock);
    m_state[nPort] = state;
    m_changed.notify_all();
  }
  // Waits until an attempt holds the agent (it is hung).
  bool WaitHeld(int nPort) {
    std::unique_lock<std::mutex> l(m_lock);
    return m_changed.wait_for(l, 10s, [&] { return m_held[nPort] > 0; });
  }
  std::string Got(int nPort, const std::string& user) {
    std::lock_guard<std::mutex> l(m_lock);
    return m_got[nPort][user];
  }
  std::vector<std::string> History(int nPort, const std::string& user) {
    std::lock_guard<std::mutex> l(m_lock);
    return m_history[nPort][user];
  }
  void Reset() {
    std::lock_guard<std::mutex> l(m_lock);
    m_state.clear();
    m_held.clear();
    m_got.clear();
    m_history.clear();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<int, State> m_state;
  std::map<int, int> m_held;
  std::map<int, std::map<std::string, std::string>> m_got;
  std::map<int, std::map<std::string, std::vector<std::string>>> m_history;
};

class CPlayedDeliverer : public CRetryDeliverer {
 public:
  explicit CPlayedDeliverer(CPlayedAgents& agents) : m_agents(agents) {}
  CRetryOutcome Deliver(const CRetryEntry& entry, CLogFile&) override { return m_agents.Deliver(entry); }

 private:
  CPlayedAgents& m_agents;
};

// One step of an interleaving.
struct Step {
  enum Op {
    kAccept,   // request `name` for `user` with password `name` is accepted
    kDeliver,  // its main analysis ends: distribution to `ports`
    kDeliverAsync,
    kPlanOnly,  // its deliveries are kept, and the controller stops before the attempt
    kPass,
    kPassAsync,
    kAgent,     // the agent at `port` becomes `state`
    kWaitHeld,  // until an attempt holds the hung agent at `port`
    kJoin,      // every asynchronous step has ended
    kRestart,   // the list is read back from its journal (nothing in flight)
    kResume,    // the requests kept but never planned are distributed again
    kLater,     // the clock moves on by `minutes`
  } op;
  const char* name = "";
  const char* user = "alice";
  std::vector<int> ports = {1};
  CPlayedAgents::State state = CPlayedAgents::kUp;
  int minutes = 0;
};

Step Accept(const char* name, const char* user = "alice") { return {Step::kAccept, name, user}; }
Step Deliver(const char* name, std::vector<int> ports = {1}) { return {Step::kDeliver, name, "", ports}; }
Step DeliverAsync(const char* name, std::vector<int> ports = {1}) { return {Step::kDeliverAsync, name, "", ports}; }
Step PlanOnly(const char* name) { return {Step::kPlanOnly, name}; }
Step Agent(int port, CPlayedAgents::State s) { return {Step::kAgent, "", "", {port}, s}; }
Step WaitHeld(int port) { return {Step::kWaitHeld, "", "", {port}}; }
Step Later(int minutes) { return {Step::kLater, "", "", {}, CPlayedAgents::kUp, minutes}; }
const Step kPass{Step::kPass};
const Step kPassAsync{Step::kPassAsync};
const Step kJoin{Step::kJoin};
const Step kRestart{Step::kRestart};
const Step kResume{Step::kResume};
constexpr auto kUp = CPlayedAgents::kUp;
constexpr auto kDown = CPlayedAgents::kDown;
constexpr auto kHung = CPlayedAgents::kHung;

struct Row {
  const char* what;
  std::vector<Step> steps;
  // agent port, user, the password it must hold at the end
  std::vector<std::tuple<int, std::string, std::string>> expected;
};

class DeliveryOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    Env();
    SetRetrySettings(10, 600);
    m_journal = Env().Dir() / "order.journal";
    GetRetryList().Reset();
    GetRetryList().SetClock([this] { return m_now.load(); });
    GetRetryList().SetWaker([this] { ++m_wakes; });
    // A delivery waits this long for one in flight of its agent and user.
    GetRetryList().SetClaimWait(std::chrono::milliseconds(300));
    SetAgentDelivery(
        [this](const CRetryEntry& a, CLogFile&, BOOL, const CStringArray&) { return m_agents.Deliver(a); });
  }
  void TearDown() override {
    SetAgentDelivery(nullptr);
    GetRetryList().SetWaker(nullptr);
    GetRetryList().Reset();
    GetRetryList().SetClock(nullptr);
    GetRetryList().SetClaimWait(CRetryList::kClaimWait);
    fs::remove(m_journal);
  }
  std::unique_ptr<CRetryStore> Store() {
    auto p = std::make_unique<CRetryStore>();
    p->strJournalPath = FromUtf8(m_journal.string());
    const std::string key(kSealKeyBytes, 'o');
    p->key.Set(key.data());
    return p;
  }
  AgentList Agents(const std::string& name, const std::vector<int>& ports) {
    AgentList agents;
    for (int port : ports) {
      auto a = std::make_unique<CRetryEntry>();
      a->m_strAddress = u"10.1.1.1";
      a->m_nPort = port;
      a->m_strLabel = FromUtf8("Agent " + std::to_string(port));
      a->m_astrScript = {FromUtf8(name)};
      agents.push_back(std::move(a));
    }
    return agents;
  }
  void Distribute(const std::string& name, const std::vector<int>& ports) {
    CLogFile log;
    log.MakePrivate(1);
    const auto& r = m_requests.at(name);
    DistributeToAgents(log, FALSE, FromUtf8(r.user), {FromUtf8(name)}, Agents(name, ports), r.nSequence);
  }
  void Run(const Row& row, bool bDrain = true) {
    m_ports.clear();
    for (const Step& s : row.steps) {
      switch (s.op) {
        case Step::kAccept: {
          CAcceptedRequest q;
          q.strUserName = FromUtf8(s.user);
          q.strPassword = FromUtf8(s.name);
          CString strError;
          ASSERT_TRUE(GetRetryList().Accept(q, strError)) << ToUtf8(strError);
          m_requests[s.name] = {s.user, q.nSequence};
          break;
        }
        case Step::kDeliver:
          m_ports[s.name] = s.ports;
          Distribute(s.name, s.ports);
          break;
        case Step::kDeliverAsync:
          m_ports[s.name] = s.ports;
          m_threads.emplace_back([this, n = std::string(s.name), p = s.ports] { Distribute(n, p); });
          break;
        case Step::kPlanOnly: {
          m_ports[s.name] = {1};
          const AgentList agents = Agents(s.name, {1});
          const auto& r = m_requests.at(s.name);
          GetRetryList().Plan(r.nSequence, FromUtf8(r.user), {FromUtf8(s.name)}, {agents[0].get()});
          break;
        }
        case Step::kPass:
          GetRetryList().RunPass(m_deliverer);
          break;
        case Step::kPassAsync:
          m_threads.emplace_back([this] { GetRetryList().RunPass(m_deliverer); });
          break;
        case Step::kAgent:
          m_agents.Set(s.ports[0], s.state);
          break;
        case Step::kWaitHeld:
          ASSERT_TRUE(m_agents.WaitHeld(s.ports[0])) << "nothing reached the hung agent";
          break;
        case Step::kJoin:
          for (std::thread& t : m_threads) t.join();
          m_threads.clear();
          break;
        case Step::kRestart:
          GetRetryList().Reset();
          GetRetryList().SetStore(Store());
          break;
        case Step::kResume:
          for (const CAcceptedRequest& q : GetRetryList().TakePendingRequests()) {
            const std::string name = ToUtf8(q.strPassword);
            ASSERT_EQ(m_requests.at(name).nSequence, q.nSequence) << "the request keeps its number";
            Distribute(name, m_ports.count(name) ? m_ports[name] : std::vector<int>{1});
          }
          break;
        case Step::kLater:
          m_now += s.minutes * 60;
          break;
      }
    }
    if (bDrain) Drain();
  }
  // Every agent up; passes until the list is empty, the clock moving on.
  void Drain() {
    for (int port = 1; port <= 3; ++port) m_agents.Set(port, kUp);
    for (std::thread& t : m_threads) t.join();
    m_threads.clear();
    for (int i = 0; i < 5 && GetRetryList().GetCount() > 0; ++i) {
      m_now += 3600;
      GetRetryList().RunPass(m_deliverer);
    }
  }

  struct Request {
    std::string user;
    std::uint64_t nSequence;
  };
  CPlayedAgents m_agents;
  CPlayedDeliverer m_deliverer{m_agents};
  std::atomic<std::int64_t> m_now{kNoon};
  std::atomic<int> m_wakes{0};
  std::map<std::string, Request> m_requests;
  std::map<std::string, std::vector<int>> m_ports;
  std::vector<std::thread> m_threads;
  fs::path m_journal;
};

TEST_F(DeliveryOrder, TheAgentEndsWithTheNewestPasswordInEveryInterleaving) {
  using E = std::vector<std::tuple<int, std::string, std::string>>;
  const Row rows[] = {
      {"fast main analyses", {Accept("A"), Deliver("A"), Accept("B"), Deliver("B")}, E{{1, "alice", "B"}}},
      {"slow main analysis of the older request",
       {Accept("A"), Accept("B"), Deliver("B"), Deliver("A")},
       E{{1, "alice", "B"}}},
      {"older one in flight when the newer comes",
       {Agent(1, kHung), Accept("A"), DeliverAsync("A"), WaitHeld(1), Accept("B"), Deliver("B"), Agent(1, kUp), kJoin},
       E{{1, "alice", "B"}}},
      {"a retry pass in flight when the newer comes",
       {Agent(1, kDown), Accept("A"), Deliver("A"), Agent(1, kHung), Later(10), kPassAsync, WaitHeld(1), Accept("B"),
        Deliver("B"), Agent(1, kUp), kJoin},
       E{{1, "alice", "B"}}},
      {"agent down for both",
       {Agent(1, kDown), Accept("A"), Deliver("A"), Accept("B"), Deliver("B")},
       E{{1, "alice", "B"}}},
      {"agent down, older analysis slow",
       {Agent(1, kDown), Accept("A"), Accept("B"), Deliver("B"), Agent(1, kUp), Deliver("A")},
       E{{1, "alice", "B"}}},
      {"agent down, then back before the pass",
       {Agent(1, kDown), Accept("A"), Deliver("A"), Agent(1, kUp), Later(10), kPass, Accept("B"), Deliver("B")},
       E{{1, "alice", "B"}}},
      {"restart between accepting and the main analysis",
       {Accept("A"), kRestart, Accept("B"), Deliver("B"), kResume},
       E{{1, "alice", "B"}}},
      {"restart with the newer one pending, the older queued",
       {Agent(1, kDown), Accept("A"), Deliver("A"), Agent(1, kUp), Accept("B"), kRestart, kResume},
       E{{1, "alice", "B"}}},
      {"restart after the deliveries were kept, before the attempt",
       {Accept("A"), PlanOnly("A"), kRestart, kPass},
       E{{1, "alice", "A"}}},
      {"restart with both failed",
       {Agent(1, kDown), Accept("A"), Deliver("A"), Accept("B"), Deliver("B"), kRestart},
       E{{1, "alice", "B"}}},
      {"restart after the newer was delivered, the older pending",
       {Accept("A"), Accept("B"), Deliver("B"), kRestart, kResume, kRestart},
       E{{1, "alice", "B"}}},
      {"two agents on one address, one down",
       {Agent(1, kDown), Accept("A"), Deliver("A", {1, 2}), kRestart},
       E{{1, "alice", "A"}, {2, "alice", "A"}}},
      {"two agents on one address, newer only to one",
       {Agent(1, kDown), Accept("A"), Deliver("A", {1, 2}), Accept("B"), Deliver("B", {2})},
       E{{1, "alice", "A"}, {2, "alice", "B"}}},
      {"other users are not superseded",
       {Agent(1, kDown), Accept("A", "alice"), Deliver("A"), Accept("B", "bob"), Deliver("B")},
       E{{1, "alice", "A"}, {1, "bob", "B"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    GetRetryList().Reset();
    fs::remove(m_journal);
    GetRetryList().SetStore(Store());
    m_agents.Reset();
    m_requests.clear();
    Run(row);
    for (const auto& [port, user, pw] : row.expected) {
      EXPECT_EQ(m_agents.Got(port, user), pw) << row.what << ": agent " << port << ", " << user;
      // Nothing older reached the agent after the newest.
      const auto history = m_agents.History(port, user);
      ASSERT_FALSE(history.empty());
      EXPECT_EQ(history.back(), pw);
      EXPECT_EQ(std::count(history.begin(), history.end(), pw), 1) << "delivered once";
    }
    EXPECT_EQ(GetRetryList().GetCount(), 0u) << row.what << ": nothing left behind";
    EXPECT_TRUE(GetRetryList().TakePendingRequests().empty()) << row.what;
  }
}

// A delivery that finds its agent and user in flight waits for it, within
// a limit; a newer change ends the wait of the one before it at once, and
// after the limit the newest is queued and the end of the delivery in flight
// wakes the pass for it.
TEST_F(DeliveryOrder, NewerDeliveryWaitsBoundedBehindTheOneInFlightAndSupersedesOlderWaiters) {
  GetRetryList().SetStore(Store());
  GetRetryList().SetClaimWait(std::chrono::milliseconds(1500));
  m_agents.Set(1, kHung);
  Run({"", {Accept("A"), DeliverAsync("A"), WaitHeld(1), Accept("B"), Accept("C")}, {}}, false);
  const auto started = std::chrono::steady_clock::now();
  std::thread b([this] { Distribute("B", {1}); });
  std::this_thread::sleep_for(100ms);
  Distribute("C", {1});
  b.join();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 1400ms) << "C waited for the claim";
  EXPECT_LT(waited, 2900ms) << "B stopped waiting once C replaced it; C's wait is bounded";
  EXPECT_EQ(m_wakes.load(), 0);
  EXPECT_EQ(GetRetryList().GetCount(), 1u);
  m_agents.Set(1, kUp);
  for (std::thread& t : m_threads) t.join();
  m_threads.clear();
  EXPECT_EQ(m_wakes.load(), 1) << "the end of A's delivery woke the pass for C";
  GetRetryList().RunPass(m_deliverer);
  EXPECT_EQ(m_agents.History(1, "alice"), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(GetRetryList().GetCount(), 0u);
}

// Within the limit the newer one follows the one in flight on its own
// thread, with no pass.
TEST_F(DeliveryOrder, NewerDeliveryFollowsTheOneInFlightOnItsOwnThread) {
  GetRetryList().SetStore(Store());
  GetRetryList().SetClaimWait(std::chrono::milliseconds(5000));
  m_agents.Set(1, kHung);
  Run({"", {Accept("A"), DeliverAsync("A"), WaitHeld(1), Accept("B")}, {}}, false);
  std::thread b([this] { Distribute("B", {1}); });
  std::this_thread::sleep_for(200ms);
  m_agents.Set(1, kUp);
  b.join();
  for (std::thread& t : m_threads) t.join();
  m_threads.clear();
  EXPECT_EQ(m_agents.History(1, "alice"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(GetRetryList().GetCount(), 0u);
  EXPECT_EQ(m_wakes.load(), 0);
}

// The pass serves agents side by side: one that hangs holds only its own.
TEST_F(DeliveryOrder, HungAgentDelaysOnlyItsOwnEntriesInAPass) {
  GetRetryList().SetStore(Store());
  m_agents.Set(1, kDown);
  m_agents.Set(2, kDown);
  Run({"",
       {Accept("A"), Deliver("A", {1, 2}), Accept("B", "bob"), Deliver("B", {1, 2}), Agent(1, kHung), Agent(2, kUp),
        Later(10), kPassAsync, WaitHeld(1)},
       {}},
      false);
  // Both of agent 2's entries went while agent 1 holds its first attempt.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((m_agents.Got(2, "bob").empty() || m_agents.Got(2, "alice").empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(m_agents.Got(2, "alice"), "A");
  EXPECT_EQ(m_agents.Got(2, "bob"), "B");
  EXPECT_TRUE(m_agents.Got(1, "alice").empty() && m_agents.Got(1, "bob").empty());
  Drain();
  EXPECT_EQ(m_agents.Got(1, "alice"), "A");
  EXPECT_EQ(m_agents.Got(1, "bob"), "B");
}

// A random walk through the same steps, with its seed printed: the newest
// password always wins and nothing is lost.
TEST_F(DeliveryOrder, RandomInterleavingsKeepTheOrder) {
  const unsigned seed = std::random_device()();
  std::printf("delivery order: seed %u\n", seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    GetRetryList().Reset();
    fs::remove(m_journal);
    GetRetryList().SetStore(Store());
    m_agents.Reset();
    m_requests.clear();
    std::vector<Step> steps;
    std::vector<const char*> undelivered;
    const char* const names[] = {"P0", "P1", "P2", "P3", "P4", "P5", "P6", "P7"};
    for (int i = 0; i < 8; ++i) {
      steps.push_back(Accept(names[i]));
      undelivered.push_back(names[i]);
      // Some of the main analyses end now, in a random order.
      while (!undelivered.empty() && rng() % 2 == 0) {
        const size_t k = rng() % undelivered.size();
        steps.push_back(Deliver(undelivered[k]));
        undelivered.erase(undelivered.begin() + static_cast<std::ptrdiff_t>(k));
      }
      switch (rng() % 5) {
        case 0:
          steps.push_back(Agent(1, kDown));
          break;
        case 1:
          steps.push_back(Agent(1, kUp));
          break;
        case 2:
          steps.push_back(Later(10));
          steps.push_back(kPass);
          break;
        case 3:
          steps.push_back(kRestart);
          steps.push_back(kResume);
          undelivered.clear();
          break;
        default:
          break;
      }
    }
    for (const char* n : undelivered) steps.push_back(Deliver(n));
    Run({"random", steps, {}});
    EXPECT_EQ(m_agents.Got(1, "alice"), "P7");
    const auto history = m_agents.History(1, "alice");
    EXPECT_TRUE(std::is_sorted(history.begin(), history.end())) << "an older password came after a newer one";
    EXPECT_EQ(GetRetryList().GetCount(), 0u);
  }
}

}  // namespace
