// Forwarding as a site runs it: the controller in console mode in an install
// tree of its own, two credflow-agent processes on loopback holding the same
// keys, the sample main analysis with its agent table naming those two, and
// credflow-admin notify --forward as the password-filter client. The test's
// own UNIX common script appends the account and a digest of the password to
// a file of each agent, and echoes the password bare on both its streams, as
// a careless site script would.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <functional>
#include <cstdio>
#include <regex>
#include <thread>

#include "tests/common/AgentRun.h"
#include "tests/common/ControllerRun.h"
#include "tests/common/ProofFile.h"
#include "tests/registry/Process.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kKeys = {"Fwd-Key-0ne/2026", "Fwd-Key-Tw0/2026"};
constexpr const char* kProductKey = "HKLM\\SOFTWARE\\Tarvox AG\\KORCredFlow";
constexpr const char* kSettingsKey = "HKLM\\SOFTWARE\\Tarvox AG\\KORCredFlow\\Controller\\Settings";

const char* const kCommonScript = R"(use strict;
use warnings;
use Digest::MD5 qw(md5_hex);

sub ChangePassword {
    my ($user, $password) = @_;
    open(my $f, '>>', $ENV{CREDFLOW_TEST_ACCOUNTS}) or do { print "{{SE cannot write: $!\n"; return 0; };
    print $f "$user " . md5_hex($password) . "\n";
    close($f);
    print "changed $user to $password\n";
    print STDERR "note: $password\n";
    print "{{OK Password changed for $user\n";
    return 1;
}
)";

std::string Utf16Le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

struct CResult {
  int code = -1;
  std::string out, err;
};

class ForwardingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path common = m_run.Root() / "Common_Test.txt";
    std::ofstream(common) << kCommonScript;
    m_run.WriteConfig("console 1\nappend 1\n");
    // The settings first: writing them replaces the registry file, which
    // then receives the keys and the product values through credflow-admin.
    m_run.WriteSettings({"\"Settings m_nVerbose\"=dword:00000001", "\"Settings strCommon2\"=\"" + common.string() + "\"",
                         "\"Settings m_nAgentConnectTimeout\"=dword:00000002"});
    for (size_t i = 0; i < kKeys.size(); ++i) {
      CResult r = Admin({"keys", "set", std::to_string(i)}, kKeys[i] + "\n");
      ASSERT_EQ(r.code, 0) << r.out << r.err;
    }
    SetValue(kProductKey, "Retry-Failed-Connex", 1);
    SetValue(kProductKey, "Retry-Every-Minutes", 1);
    SetValue(kProductKey, "Retry-Give-Up-Hours", 60);
    for (CAgentRun* p : {&m_a, &m_b}) {
      p->SetEnv("CREDFLOW_TEST_ACCOUNTS", Accounts(*p).string());
      ASSERT_TRUE(p->Start()) << p->OutputText();
    }
    UseAgents({&m_a, &m_b});
  }

  CResult Admin(const std::vector<std::string>& args, const std::string& strStdin = std::string()) {
    std::vector<std::string> words = {m_run.Admin().string()};
    words.insert(words.end(), args.begin(), args.end());
    CChild child(words, m_run.Env(), strStdin);
    CResult r;
    r.code = child.Finish(r.out, r.err, 60000);
    return r;
  }
  void SetValue(const char* pszKey, const std::string& name, unsigned value) {
    CResult r = Admin({"reg", "add", pszKey, "/v", name, "/t", "REG_DWORD", "/d", std::to_string(value), "/f"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }

  // The agent table of the main analysis in the module directory: the
  // agents given, each serving every account of every domain.
  void UseAgents(const std::vector<const CAgentRun*>& agents) {
    const fs::path file = m_run.Module() / "Scripts" / "Main_Analysis.txt";
    std::istringstream in(CControllerRun::ReadText(file));
    std::string out, line;
    bool bInTable = false;
    while (std::getline(in, line)) {
      if (line == "# --- end of agents ---") bInTable = false;
      if (bInTable) continue;
      out += line + "\n";
      if (line == "# --- agents ---") {
        bInTable = true;
        for (const CAgentRun* p : agents) {
          out += "    [ '" + p->Address() + "', " + std::to_string(p->Port()) + ", '" + Label(*p) +
                 "', ['*'], ['*'] ],\n";
        }
      }
    }
    std::ofstream(file, std::ios::trunc) << out;
  }
  std::string Label(const CAgentRun& agent) const { return &agent == &m_a ? "Agent A" : "Agent B"; }
  static fs::path Accounts(const CAgentRun& agent) { return agent.Root() / "accounts"; }

  void StartController() {
    m_run.Start({"-debug"});
    m_port = m_run.WaitUntilListening();
    ASSERT_NE(m_port, 0) << m_run.OutputText();
  }
  // Ctrl+C, so that every block is in the log file.
  void StopController() {
    m_run.Signal(SIGINT);
    EXPECT_EQ(m_run.Wait(30s), 0);
  }

  // credflow-admin notify --forward with the password on its standard input.
  int Forward(const std::string& strUser, const std::string& strPassword) {
    CResult r = Admin({"notify", "--port", std::to_string(m_port), "--user", strUser, "--system", "CORP", "--forward",
                       "--timeout", "30"},
                      strPassword + "\n");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return r.code;
  }

  // The account file of the agent holds the line within the limit.
  static bool WaitForAccount(const CAgentRun& agent, const std::string& strUser, const std::string& strPassword,
                             std::chrono::milliseconds limit = 60s) {
    const std::string line = strUser + " " + Md5Hex(strPassword) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (CAgentRun::ReadText(Accounts(agent)).find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  static std::vector<std::string> AccountLines(const CAgentRun& agent) {
    std::istringstream in(CAgentRun::ReadText(Accounts(agent)));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // credflow-admin retry list: the number of entries, -1 when it failed.
  int RetryCount(std::string* pOut = nullptr) {
    CResult r = Admin({"retry", "list"});
    if (pOut) *pOut = r.out + r.err;
    std::smatch m;
    if (r.code != 0 || !std::regex_search(r.out, m, std::regex("Entries \\.\\.\\.: (\\d+)"))) return -1;
    return std::stoi(m[1]);
  }
  bool WaitForRetryCount(int n, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (RetryCount() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  // The console output (this start's) or the log file (every start's)
  // holds the text at least nTimes within the limit. The blocks of the
  // connections and of the retry passes are in the log file; the console
  // has the lines of the main log and the connections' lines as they come.
  bool WaitForConsole(const std::string& text, size_t nTimes = 1, std::chrono::milliseconds limit = 60s) {
    return WaitFor([this] { return m_run.OutputText(); }, text, nTimes, limit);
  }
  bool WaitForLog(const std::string& text, size_t nTimes = 1, std::chrono::milliseconds limit = 60s) {
    return WaitFor([this] { return m_run.LogText(); }, text, nTimes, limit);
  }
  static bool WaitFor(const std::function<std::string()>& read, const std::string& text, size_t nTimes,
                      std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Count(read(), text) < nTimes) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(25ms);
    }
    return true;
  }

  // No password, bare or as the main analysis quotes it, in UTF-8 or
  // UTF-16, in any file of the controller's tree (log, console output,
  // registry, retry file, TEMP) or of the agents'.
  void ExpectNoPasswordAnywhere(const std::vector<std::string>& passwords) {
    std::string all = m_run.AllFilesText();
    for (const CAgentRun* p : {&m_a, &m_b}) {
      for (auto& e : fs::recursive_directory_iterator(p->Root())) {
        if (e.is_regular_file()) all += CAgentRun::ReadText(e.path());
      }
    }
    ASSERT_FALSE(all.empty());
    for (const std::string& pw : passwords) {
      std::string quoted = std::regex_replace(pw, std::regex(R"(([\\']))"), "\\$1");
      for (const std::string& form : {pw, quoted, Utf16Le(pw), Utf16Le(quoted)}) {
        EXPECT_EQ(all.find(form), std::string::npos) << "found: " << pw;
      }
    }
  }

  CControllerRun m_run;
  CAgentRun m_a{"127.0.0.1", kKeys};
  CAgentRun m_b{"127.0.0.2", kKeys};
  int m_port = 0;
};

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
