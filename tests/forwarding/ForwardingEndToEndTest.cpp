// Forwarding as a site runs it: the controller in console mode in an install
// tree of its own, two credflow-agent processes on loopback holding the same
// keys, the sample main analysis with its agent table naming those two, and
// credflow-admin notify --forward as the password-filter client. The test's
// own UNIX common script appends the account and a digest of the password to
// a file of each agent, and echoes the password bare on both its streams, as
// a careless site script would.
#include "tests/forwarding/ForwardingFixture.h"

namespace {

TEST_F(ForwardingEndToEnd, BothAgentsRunTheirLineAndThePasswordIsInNoLogOrFile) {
  StartController();
  struct Case {
    unsigned verbose;
    const char* user;
    const char* password;
  } const cases[] = {
      {1, "alice", "Fwd-Pa55'w\\rd-1"},
      {0, "bob", "Fwd-Pa55w0rd-2"},
  };
  std::vector<std::string> passwords;
  for (const Case& c : cases) {
    SetValue(kSettingsKey, "Settings m_nVerbose", c.verbose);
    ASSERT_EQ(Forward(c.user, c.password), 0);
    for (const CAgentRun* p : {&m_a, &m_b}) EXPECT_TRUE(WaitForAccount(*p, c.user, c.password)) << Label(*p);
    passwords.push_back(c.password);
  }
  ASSERT_TRUE(WaitForLog("] Finished", 2));
  StopController();
  const std::string log = m_run.LogText();
  EXPECT_EQ(Count(log, "Distributing to 2 agent(s)"), 2u) << log;
  EXPECT_EQ(Count(log, "Agent 1/2: Agent A"), 2u);
  EXPECT_EQ(Count(log, "Agent 2/2: Agent B"), 2u);
  EXPECT_EQ(Count(log, "Ok ....: Password changed for alice"), 2u);
  EXPECT_EQ(Count(log, "Ok ....: Password changed for bob"), 2u);
  // What the agent echoed reaches the log, masked.
  EXPECT_NE(log.find("changed alice to ########"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error .:"), std::string::npos);
  for (const CAgentRun* p : {&m_a, &m_b}) EXPECT_EQ(AccountLines(*p).size(), 2u);
  EXPECT_EQ(RetryCount(), 0);
  ExpectNoPasswordAnywhere(passwords);
}

TEST_F(ForwardingEndToEnd, AChangeForAStoppedAgentIsQueuedAndDeliveredWhenItIsBack) {
  StartController();
  ASSERT_TRUE(m_b.Stop());
  const std::string pw = "Qu3ued-Pa55";
  ASSERT_EQ(Forward("alice", pw), 0);
  EXPECT_TRUE(WaitForAccount(m_a, "alice", pw));
  ASSERT_TRUE(WaitForLog("Retry .: Enabled every 1 minutes for 60 minutes.")) << m_run.OutputText();
  std::string listing;
  ASSERT_EQ(RetryCount(&listing), 1) << listing;
  EXPECT_NE(listing.find("Target ......: Agent B"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Address .....: 127.0.0.2"), std::string::npos);
  EXPECT_NE(listing.find("Port ........: " + std::to_string(m_b.Port())), std::string::npos);
  EXPECT_NE(listing.find("Username ....: alice"), std::string::npos);
  for (const char* pszFile : {"retry-list.journal", "retry-list.key"}) {
    EXPECT_EQ(fs::status(m_run.Module() / pszFile).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << pszFile;
  }

  // Back on its port; every idle pass retries from now on.
  ASSERT_TRUE(m_b.Start()) << m_b.OutputText();
  SetValue(kProductKey, "Retry-Every-Minutes", 0);
  EXPECT_TRUE(WaitForAccount(m_b, "alice", pw)) << m_run.OutputText();
  EXPECT_TRUE(WaitForRetryCount(0));
  ASSERT_TRUE(WaitForLog("Info ..: Update sent to agent"));
  StopController();
  EXPECT_EQ(AccountLines(m_a).size(), 1u);
  EXPECT_EQ(AccountLines(m_b).size(), 1u);
  ExpectNoPasswordAnywhere({pw});
}

TEST_F(ForwardingEndToEnd, AControllerRestartedWithAQueuedChangeRestoresAndDeliversIt) {
  StartController();
  ASSERT_TRUE(m_b.Stop());
  const std::string pw = "Rest0red-Pa55";
  ASSERT_EQ(Forward("alice", pw), 0);
  ASSERT_TRUE(WaitForLog("Retry .: Enabled every 1 minutes for 60 minutes."));
  StopController();
  ASSERT_EQ(RetryCount(), 1);

  ASSERT_TRUE(m_b.Start());
  SetValue(kProductKey, "Retry-Every-Minutes", 0);
  StartController();
  EXPECT_TRUE(WaitForConsole("Retry list: 1 entries restored from ")) << m_run.OutputText();
  EXPECT_TRUE(WaitForAccount(m_b, "alice", pw)) << m_run.OutputText();
  EXPECT_TRUE(WaitForRetryCount(0));
  StopController();
  EXPECT_EQ(AccountLines(m_b).size(), 1u);
  ExpectNoPasswordAnywhere({pw});
}

TEST_F(ForwardingEndToEnd, AnOlderQueuedPasswordNeverOverwritesANewerOne) {
  StartController();
  ASSERT_TRUE(m_b.Stop());
  const std::string p1 = "0lder-Pa55-1", p2 = "N3wer-Pa55-2";
  ASSERT_EQ(Forward("alice", p1), 0);
  ASSERT_TRUE(WaitForLog("Retry .: Enabled every 1 minutes"));
  ASSERT_EQ(RetryCount(), 1);

  // The agent is back before P1 is due: P2 goes to it directly and takes
  // P1's place.
  ASSERT_TRUE(m_b.Start());
  ASSERT_EQ(Forward("alice", p2), 0);
  ASSERT_TRUE(WaitForAccount(m_b, "alice", p2));
  ASSERT_TRUE(WaitForLog("] Finished", 2));
  EXPECT_EQ(RetryCount(), 0);

  // Every idle pass would now retry what is left: two passes run, each
  // answering a status request.
  SetValue(kProductKey, "Retry-Every-Minutes", 0);
  for (size_t n = Count(m_run.LogText(), "@@ Retry Status"), i = 1; i <= 2; ++i) {
    ASSERT_EQ(Admin({"retry", "show"}).code, 0);
    ASSERT_TRUE(WaitForLog("@@ Retry Status", n + i));
  }
  StopController();
  EXPECT_EQ(AccountLines(m_b), std::vector<std::string>{"alice " + Md5Hex(p2)});
  EXPECT_EQ(AccountLines(m_a), (std::vector<std::string>{"alice " + Md5Hex(p1), "alice " + Md5Hex(p2)}));
  ExpectNoPasswordAnywhere({p1, p2});
}

TEST_F(ForwardingEndToEnd, ASigkillDuringABusyRunLeavesARetryFileThatLoads) {
  // Every change goes to the stopped agent alone and is queued; twelve
  // accounts from four clients at once, so that entries are appended and
  // replaced while the controller is killed.
  UseAgents({&m_b});
  ASSERT_TRUE(m_b.Stop());
  int nQueued = 0;
  std::atomic<int> nMaxSent{0};
  bool bRestarted = false;
  for (int nDelayMs : {150, 400, 900, 1600}) {
    StartController();
    if (bRestarted) {
      EXPECT_TRUE(WaitForConsole("Retry list: " + std::to_string(nQueued) + " entries restored from "))
          << m_run.OutputText();
    }
    std::atomic<bool> bStop{false};
    std::atomic<int> nSent{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&, t] {
        for (int i = 0; !bStop.load(); ++i) {
          const std::string user = "user" + std::to_string((t * 3 + i) % 12);
          CResult r = Admin({"notify", "--port", std::to_string(m_port), "--user", user, "--system", "CORP",
                             "--forward", "--timeout", "10"},
                            "Bu5y-Pa55-" + std::to_string(i) + "\n");
          if (r.code == 0) ++nSent;
          for (int n = nMaxSent.load(); n < i + 1 && !nMaxSent.compare_exchange_weak(n, i + 1);) {
          }
        }
      });
    }
    // The moment is counted from the first accepted request.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (nSent.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(nDelayMs));
    m_run.Signal(SIGKILL);
    m_run.Wait(10s);
    bStop = true;
    for (auto& t : clients) t.join();
    ASSERT_GT(nSent.load(), 0);

    std::string listing;
    nQueued = RetryCount(&listing);
    ASSERT_GE(nQueued, 0) << "after " << nDelayMs << " ms: " << listing;
    EXPECT_LE(nQueued, 12);
    for (auto& e : fs::directory_iterator(m_run.Module())) {
      EXPECT_EQ(e.path().filename().string().find(".unreadable"), std::string::npos) << e.path();
    }
    bRestarted = true;
  }
  EXPECT_GT(nQueued, 0);
  StartController();
  EXPECT_TRUE(WaitForConsole("Retry list: " + std::to_string(nQueued) + " entries restored from "));
  StopController();
  std::vector<std::string> passwords;
  for (int i = 0; i < nMaxSent.load(); ++i) passwords.push_back("Bu5y-Pa55-" + std::to_string(i));
  ExpectNoPasswordAnywhere(passwords);
}

}  // namespace
