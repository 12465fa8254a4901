// The sample site as the package installs it, tried by an account other than
// the service's: `nobody` submits forwards for root, for a system account
// and for an ordinary one. Before the agent table is edited nothing is
// forwarded; with a careless table that serves every account, the agent
// refuses root and the system account before any script runs. The agent's
// script here records what it would change, so that nothing of this host is
// touched whatever happens.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/AgentRun.h"
#include "tests/common/ControllerRun.h"
#include "tests/registry/Process.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kKeys = {"Sample-Site-Key/2027"};

const char* const kRecordingScript = R"(use strict;
use warnings;
sub ChangePassword {
    my ($user, $password) = @_;
    open(my $f, '>>', $ENV{CREDFLOW_TEST_ACCOUNTS}) or die;
    print $f "$user\n";
    close($f);
    print "{{OK Password changed for $user\n";
    return 1;
}
)";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A system account of this host (uid 1 to 999), for the minimum uid.
std::string SystemAccount() {
  for (const char* name : {"daemon", "bin", "sys", "nobody"}) {
    const passwd* p = getpwnam(name);
    if (p && p->pw_uid > 0 && p->pw_uid < 1000) return name;
  }
  return std::string();
}

class SampleSite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0 || !fs::exists("/usr/sbin/runuser"))
      GTEST_SKIP() << "needs root and runuser to submit as nobody";
    // A child that ends before it has read its input must not end the test.
    signal(SIGPIPE, SIG_IGN);
    m_strSystem = SystemAccount();
    ASSERT_FALSE(m_strSystem.empty());
    const fs::path common = m_run.Root() / "Common_Test.txt";
    std::ofstream(common) << kRecordingScript;
    m_run.WriteConfig("append 1\n");
    // The package's site configuration: retries and validation on.
    m_run.WriteSettings({"\"Settings m_bValidation\"=dword:00000001", "\"Settings m_nVerbose\"=dword:00000001",
                         "\"Settings strCommon2\"=\"" + common.string() + "\""});
    for (size_t i = 0; i < kKeys.size(); ++i) {
      CChild child({m_run.Admin().string(), "keys", "set", std::to_string(i)}, m_run.Env(), kKeys[i] + "\n");
      std::string out, err;
      ASSERT_EQ(child.Finish(out, err, 30000), 0) << out << err;
    }
    // The sample validation script, as the package installs it.
    fs::copy_file(fs::path(CREDFLOW_MODULE_DIR) / "Scripts" / "Pwd_Validation.txt",
                  m_run.Module() / "Scripts" / "Pwd_Validation.txt");
    m_agent.SetEnv("CREDFLOW_TEST_ACCOUNTS", Changed().string());
    ASSERT_TRUE(m_agent.Start()) << m_agent.OutputText();
    m_run.Start({"-debug"});
    m_nPort = m_run.WaitUntilListening();
    ASSERT_NE(m_nPort, 0) << m_run.OutputText();
  }

  fs::path Changed() const { return m_agent.Root() / "changed"; }

  // credflow-admin notify --validate-new --forward as nobody: the program of
  // the build (nobody may not enter the run's private folder).
  std::string SubmitAsNobody(const std::string& strUser) {
    CChild child({"/usr/sbin/runuser", "-u", "nobody", "--", std::string(CREDFLOW_MODULE_DIR) + "/credflow-admin", "notify",
                  "--port", std::to_string(m_nPort), "--user", strUser, "--system", "CORP", "--validate-new",
                  "--forward"},
                 {}, "Chosen-By-N0body!\n");
    std::string out, err;
    child.Finish(out, err, 60000);
    return out + err;
  }

  // The main analysis with an agent line that serves every account.
  void ServeEveryAccount() {
    const fs::path file = m_run.Module() / "Scripts" / "Main_Analysis.txt";
    std::string text = CControllerRun::ReadText(file);
    const std::string kStart = "# --- agents ---\n";
    const size_t at = text.find(kStart);
    ASSERT_NE(at, std::string::npos);
    text.insert(at + kStart.size(),
                "    [ '127.0.0.1', " + std::to_string(m_agent.Port()) + ", 'Careless', ['*'], ['*'] ],\n");
    std::ofstream(file, std::ios::trunc) << text;
  }

  bool WaitForLog(const std::string& text, size_t nTimes) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (Count(m_run.LogText(), text) < nTimes) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(25ms);
    }
    return true;
  }

  CControllerRun m_run;
  CAgentRun m_agent{"127.0.0.1", kKeys};
  int m_nPort = 0;
  std::string m_strSystem;
};

TEST_F(SampleSite, ASubmitterChangesNoAccountBeforeTheTableIsEditedAndNeverRootOrASystemAccount) {
  const std::string strOrdinary = "cf_ordinary_zz9";
  // As shipped: every forward is skipped, each with the warning that says
  // why, and the agent is never reached.
  for (const std::string& user : {std::string("root"), m_strSystem, strOrdinary})
    EXPECT_EQ(SubmitAsNobody(user), "accepted: OK\n") << user;
  ASSERT_TRUE(WaitForLog("Warn ..: The agent table of Main_Analysis.txt is empty: no account is served", 3))
      << m_run.LogText();
  for (const std::string& user : {std::string("root"), m_strSystem, strOrdinary}) {
    EXPECT_NE(m_run.LogText().find("the change for " + user + " of CORP is not forwarded"), std::string::npos) << user;
  }
  EXPECT_EQ(m_agent.LogText().find("Request 16"), std::string::npos) << m_agent.LogText();

  // A table that serves everyone: the agent refuses root and the system
  // account before storing their scripts, and says which rule.
  ServeEveryAccount();
  for (const std::string& user : {std::string("root"), m_strSystem, strOrdinary})
    EXPECT_EQ(SubmitAsNobody(user), "accepted: OK\n") << user;
  ASSERT_TRUE(WaitForLog("Password changed for " + strOrdinary, 1)) << m_run.LogText();
  const std::string agentLog = m_agent.LogText();
  EXPECT_NE(agentLog.find("refused: the account root is refused (rule: root is changed only when allowuser names it)"),
            std::string::npos)
      << agentLog;
  EXPECT_NE(agentLog.find("refused: the account " + m_strSystem + " (uid "), std::string::npos) << agentLog;
  EXPECT_NE(agentLog.find("is refused (rule: minuid 1000, and allowuser does not name it)"), std::string::npos)
      << agentLog;
  const std::string log = m_run.LogText();
  EXPECT_NE(log.find("the account root is refused (rule: root"), std::string::npos) << log;
  EXPECT_NE(log.find("the account " + m_strSystem + " (uid "), std::string::npos) << log;
  // Only the ordinary account reached a script.
  EXPECT_EQ(CAgentRun::ReadText(Changed()), strOrdinary + "\n");
  EXPECT_EQ(m_run.AllFilesText().find("Chosen-By-N0body!"), std::string::npos);
}

// The sample common script checks the same rules itself, with the agent's
// settings from its environment. Its chpasswd here is a stand-in that
// records, first on PATH.
TEST(SampleCommonScript, RefusesRootAndSystemAccountsUnlessTheAgentAllowsThem) {
  const std::string strSystem = SystemAccount();
  ASSERT_FALSE(strSystem.empty());
  std::string tmpl = (fs::temp_directory_path() / "credflow-common-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "chpasswd") << "#!/bin/sh\ncut -d: -f1 >>'" << (dir / "changed").string() << "'\n";
  fs::permissions(dir / "chpasswd", fs::perms::owner_all);
  const std::string common = CControllerRun::ReadText(fs::path(CREDFLOW_MODULE_DIR) / "Scripts" / "Common_UNIX.txt");
  struct Case {
    std::string user, allow, expected;
  } cases[] = {
      {"root", "", "{{SE The account root is refused (rule: root is changed only when allowuser names it)"},
      {strSystem, "", "is refused (rule: minuid 1000, and allowuser does not name it)"},
      {strSystem, "alice " + strSystem, "{{OK Password changed for " + strSystem},
  };
  for (const Case& c : cases) {
    std::ofstream(dir / "script.pl", std::ios::trunc) << common << "ChangePassword('" << c.user << "', 'Pw-1x');\n";
    CChild child({CREDFLOW_PERL_PATH, (dir / "script.pl").string()},
                 {{"PATH", dir.string() + ":/usr/bin:/bin"}, {"CREDFLOW_AGENT_MINUID", "1000"},
                  {"CREDFLOW_AGENT_ALLOWUSERS", c.allow}});
    std::string out, err;
    child.Finish(out, err, 30000);
    EXPECT_NE(out.find(c.expected), std::string::npos) << c.user << ": " << out << err;
  }
  EXPECT_EQ(CControllerRun::ReadText(dir / "changed"), strSystem + "\n");
  fs::remove_all(dir);
}

}  // namespace
