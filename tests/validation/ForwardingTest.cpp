// The main analysis and the distribution with agents played in the test:
// which agents the output chooses, what each is sent, and what is queued.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "listener/RetryList.h"
#include "log/LogFile.h"
#include "platform/Text.h"
#include "processing/Forwarding.h"
#include "support/RegistryKey.h"
#include "tests/validation/ValidationTestEnv.h"

namespace {

using namespace validationtest;

auto* const g_environment = ::testing::AddGlobalTestEnvironment(new CEnvironment);

std::string Joined(const CStringArray& lines) {
  std::string all;
  for (const CString& line : lines) all += ToUtf8(line) + "\n";
  return all;
}

// Agents played in the test: each delivery is recorded; the addresses in
// m_down fail as unreachable.
struct CPlayedAgents {
  std::mutex lock;
  std::vector<std::string> sent;
  std::vector<std::string> down;
  std::vector<BOOL> testModes;
  CRetryOutcome Deliver(const CRetryEntry& agent, BOOL bTestMode) {
    std::lock_guard<std::mutex> l(lock);
    std::string lines;
    for (const CString& s : agent.m_astrScript) lines += ToUtf8(s) + ";";
    sent.push_back(ToUtf8(agent.m_strAddress) + ":" + std::to_string(agent.m_nPort) + " " + lines);
    testModes.push_back(bTestMode);
    CRetryOutcome o;
    o.bDelivered = std::find(down.begin(), down.end(), ToUtf8(agent.m_strAddress)) == down.end();
    if (!o.bDelivered) o.strError = u"Connect failure: Connection refused";
    o.bUnreachable = !o.bDelivered;
    return o;
  }
};

class ForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CREDFLOW_REGISTRY", (Root() / "registry.reg").c_str(), 1);
    GetProductRegistryKey().SetPath(HKEY_LOCAL_MACHINE, kProductKeyPath);
    GetProductRegistryKey().SetDWORD(u"Retry-Every-Minutes", 1);
    GetProductRegistryKey().SetDWORD(u"Retry-Give-Up-Hours", 60);
    SetSetting(CControllerSettings::kVerbose, 1);
    GetRetryList().Reset();
    SetAgentDelivery([this](const CRetryEntry& a, CLogFile&, BOOL bTest, const CStringArray&) {
      return m_agents.Deliver(a, bTest);
    });
    m_log.MakePrivate(101);
    m_log.StartCapture(TRUE);
  }
  void TearDown() override {
    SetAgentDelivery(nullptr);
    GetRetryList().Reset();
  }
  AgentList Select(const CStringArray& output) {
    AgentList agents;
    SelectAgents(m_log, output, {u"Pw-Secret"}, agents);
    return agents;
  }

  CPlayedAgents m_agents;
  CLogFile m_log;
};

TEST_F(ForwardingTest, AgentDefinitionsAndTheirLines) {
  const AgentList agents = Select({
      u"before any agent",
      u"{{++ host-a 7261 Payroll Server",
      u"{{** hidden",
      u"line a1",
      u"@{{++ host-x 1 Not A Definition",
      u"{{--",
      u"after the end",
      u"{{++ host-b  7262 Two Blanks",
      u"line b1",
      u"{{++ host-c   7263 Three",
      u"{{++ host-d 7264",
      u"line c1",
      u"{{++ host-e 99999999999 Big",
  });
  ASSERT_EQ(agents.size(), 4u);
  EXPECT_EQ(agents[0]->m_strAddress, u"host-a");
  EXPECT_EQ(agents[0]->m_nPort, 7261);
  EXPECT_EQ(agents[0]->m_strLabel, u"Payroll Server");
  EXPECT_EQ(agents[0]->m_astrScript, (CStringArray{u"line a1", u"@{{++ host-x 1 Not A Definition"}));
  EXPECT_EQ(agents[1]->m_nPort, 7262) << "two blanks read as one";
  EXPECT_EQ(agents[1]->m_astrScript, CStringArray{u"line b1"});
  // Three blanks leave an empty part: port 0, the number opens the label.
  EXPECT_EQ(agents[2]->m_nPort, 0);
  EXPECT_EQ(agents[2]->m_strLabel, u"7263 Three");
  EXPECT_EQ(agents[2]->m_astrScript, CStringArray{u"line c1"}) << "the short definition is no agent";
  EXPECT_EQ(agents[3]->m_nPort, INT32_MAX) << "an overlong port saturates";
  const std::string log = Joined(m_log.GetDetail());
  EXPECT_NE(log.find("Error .: Invalid agent definition: "), std::string::npos);
  EXPECT_NE(log.find("{{++ host-d 7264"), std::string::npos);
  EXPECT_TRUE(m_log.IsVerbose());
}

TEST_F(ForwardingTest, SecondOfThreeAgentsDownIsQueuedAndTheOthersServed) {
  m_agents.down = {"host-b"};
  const AgentList agents =
      Select({u"{{++ host-a 1 A", u"a", u"{{++ host-b 2 B", u"b", u"{{++ host-c 3 C", u"c"});
  DistributeToAgents(m_log, FALSE, u"alice", {u"Pw-Secret"}, agents);
  EXPECT_EQ(m_agents.sent, (std::vector<std::string>{"host-a:1 a;", "host-b:2 b;", "host-c:3 c;"}));
  const std::string log = Joined(m_log.GetSummary());
  EXPECT_NE(log.find("Distributing to 3 agent(s)\nAgent 1/3: A\n"), std::string::npos);
  EXPECT_NE(log.find("Agent 2/3: B\n  Error .: Connect failure: Connection refused\n"
                     "  Retry .: Enabled every 1 minutes for 60 minutes.\n"),
            std::string::npos);
  EXPECT_NE(log.find("Agent 3/3: C\n"), std::string::npos);
  EXPECT_NE(log.find("  ----\nFinished\n"), std::string::npos);
  const auto queued = GetRetryList().Snapshot();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].m_strAddress, u"host-b");
  EXPECT_EQ(queued[0].m_strUserName, u"alice");
  EXPECT_EQ(queued[0].m_astrMasks, CStringArray{u"Pw-Secret"});
}

// What stays queued after a second delivery for the same agent.
TEST_F(ForwardingTest, QueuedEntriesAfterALaterDelivery) {
  struct Case {
    const char16_t* pszUser;
    bool bDown;
    BOOL bTestMode;
    DWORD dwEvery;
    size_t nQueued;
    const char* pszNewest;  // the password queued for alice last, if any
  } cases[] = {
      {u"alice", false, FALSE, 1, 0, nullptr},  // delivered: the stale entry goes too
      {u"alice", true, FALSE, 1, 1, "P2"},      // failed again: only the newer one stays
      {u"bob", false, FALSE, 1, 1, "P1"},       // another user's delivery leaves alice's
      {u"bob", true, FALSE, 1, 2, "P1"},
      {u"alice", true, TRUE, 1, 1, "P1"},       // test mode changes nothing queued
      {u"alice", true, FALSE, 0, 0, nullptr},   // retries off: superseded, nothing queued
  };
  for (const Case& c : cases) {
    GetRetryList().Reset();
    GetProductRegistryKey().SetDWORD(u"Retry-Every-Minutes", c.dwEvery);
    m_agents.down = {"host-a"};
    AgentList first = Select({u"{{++ host-a 1 A", u"P1"});
    DistributeToAgents(m_log, FALSE, u"alice", {u"P1"}, first);
    m_agents.down = c.bDown ? std::vector<std::string>{"host-a"} : std::vector<std::string>{};
    AgentList second = Select({u"{{++ host-a 1 A", u"P2"});
    DistributeToAgents(m_log, c.bTestMode, c.pszUser, {u"P2"}, second);
    const auto queued = GetRetryList().Snapshot();
    const std::string label = ToUtf8(c.pszUser) + (c.bDown ? " down" : " up") + (c.bTestMode ? " test" : "");
    EXPECT_EQ(queued.size(), c.nQueued) << label;
    std::string newest;
    for (const CRetryEntry& e : queued) {
      if (e.m_strUserName == u"alice") newest = ToUtf8(e.m_astrScript.at(0));
    }
    EXPECT_EQ(newest, c.pszNewest ? c.pszNewest : "") << label;
  }
  const std::string log = Joined(m_log.GetSummary());
  EXPECT_NE(log.find("  Retry .: Removing previous entries for this agent and username."), std::string::npos);
  // With retries off the lost delivery says so, after the line as it was.
  EXPECT_NE(log.find("  Retry .: Enabled every 0 minutes for 60 minutes.\n"
                     "  Warn ..: Retries are off: this delivery is not queued and is lost.\n"),
            std::string::npos)
      << log;
  const size_t first = log.find("Retries are off");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find("Retries are off", first + 1), std::string::npos) << "both failed deliveries of the last case";
}

TEST_F(ForwardingTest, TestModeFailureWritesNoRetryLines) {
  m_agents.down = {"host-a"};
  DistributeToAgents(m_log, TRUE, u"alice", {u"P"}, Select({u"{{++ host-a 1 A"}));
  EXPECT_EQ(Joined(m_log.GetSummary()).find("Retry .:"), std::string::npos);
  EXPECT_EQ(m_agents.testModes, std::vector<BOOL>{TRUE});
  EXPECT_EQ(GetRetryList().GetCount(), 0u);
}

// The whole forwarding with real perl: the input block names the platform,
// the script's agents receive their lines, and the password shows nowhere.
TEST_F(ForwardingTest, MainAnalysisChoosesAgentsAndHidesThePassword) {
  SetSetting(CControllerSettings::kScriptMain, 0);
  SetSetting(u"Settings strMain0",
             WriteScript("main.txt",
                         "print \"{{SI platform=$input_platform\\n\";\n"
                         "print \"{{++ 127.0.0.1 7261 Unix Box\\n\";\n"
                         "print \"ChangePassword(\\\"$input_username\\\", \\\"$input_password\\\");\\n\";\n"
                         "print \"{{SW echo $input_password\\n\";\n"
                         "print \"{{--\\n\";\n")
                 .string());
  ForwardPassword(m_log, u"CORP", u"alice", u"Pa$$-W0rd", u"2026-12-18 10:11:12", u"WS01", u"SYSTEM", u"UNIX",
                  FALSE);
  ASSERT_EQ(m_agents.sent.size(), 1u);
  // A marker line after a definition is one of the agent's lines too.
  EXPECT_EQ(m_agents.sent[0], "127.0.0.1:7261 ChangePassword(\"alice\", \"Pa$$-W0rd\");;{{SW echo Pa$$-W0rd;");
  const std::string log = Joined(m_log.GetDetail());
  EXPECT_NE(log.find("Password forward request from alice on CORP (UNIX)"), std::string::npos);
  EXPECT_NE(log.find("Info ..: platform=UNIX"), std::string::npos);
  EXPECT_NE(log.find("Agent = 127.0.0.1, port = 7261"), std::string::npos);
  EXPECT_NE(log.find("Finished"), std::string::npos);
  EXPECT_EQ(log.find("Pa$$-W0rd"), std::string::npos) << log;
  EXPECT_EQ(log.find("W0rd"), std::string::npos);
}

TEST_F(ForwardingTest, UnreadableScriptOrNoOutputDistributesNothing) {
  SetSetting(CControllerSettings::kScriptMain, 0);
  SetSetting(u"Settings strMain0", (Root() / "missing.txt").string());
  ForwardPassword(m_log, u"CORP", u"alice", u"pw", u"", u"", u"", u"", FALSE);
  EXPECT_NE(Joined(m_log.GetDetail()).find("Error loading script file"), std::string::npos);
  SetSetting(u"Settings strMain0", WriteScript("silent.txt", "1;\n").string());
  ForwardPassword(m_log, u"CORP", u"alice", u"pw", u"", u"", u"", u"", FALSE);
  EXPECT_NE(Joined(m_log.GetDetail()).find("No output returned"), std::string::npos);
  EXPECT_TRUE(m_agents.sent.empty());
}

}  // namespace
