// A Samba domain controller's password changes, end to end: the test's own
// domain controller (tests/common/DomainController.h) with credflow-samba-check
// as its check password script and samba-tool user syncpasswords running
// credflow-samba-sync; credflow-client forwarding the queue; the controller
// in console mode with the sample site's main analysis naming one
// credflow-agent, whose common script appends the account and a digest of
// the password to its proof file. The test process joins the domain
// controller's network namespace first, so that all of them meet on its
// loopback, where the checks of changes made over the network run.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <thread>

#include "tests/common/AgentRun.h"
#include "tests/common/ControllerRun.h"
#include "tests/common/ProofFile.h"
#include "tests/common/DomainController.h"
#include "tests/registry/Process.h"
#ifdef CREDFLOW_HAVE_OPENSSL
#include "tests/tls/TestPki.h"
#endif

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kKeys = {"Samba-Key-0ne/2027"};
constexpr const char* kSettingsKey = "HKLM\\SOFTWARE\\Tarvox AG\\KORCredFlow\\Controller\\Settings";

const std::string kCommonScript = ProofCommonScript();

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

class SambaDomainController : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string strMissing = CDomainController::MissingForSync();
    if (!strMissing.empty()) GTEST_SKIP() << strMissing;
    if (!CDomainController::CanMakeNamespaces()) GTEST_SKIP() << "no network namespaces here (needs root)";
    std::string tmpl = (fs::temp_directory_path() / "credflow-samba-client-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    m_client = tmpl;
    ASSERT_TRUE(m_dc.Ready()) << m_dc.Error();
    ASSERT_TRUE(m_dc.PrepareSync(Program("credflow-samba-check") + " --config " + Config().string())) << m_dc.Error();
    ASSERT_TRUE(m_dc.Start()) << m_dc.Error();
    ASSERT_TRUE(m_dc.JoinNetwork());
  }
  void TearDown() override {
    StopClient();
    std::error_code ec;
    if (!m_client.empty()) fs::remove_all(m_client, ec);
  }

  static std::string Program(const char* pszName) { return std::string(CREDFLOW_MODULE_DIR) + "/" + pszName; }
  fs::path Config() const { return m_client / "credflow-client.cfg"; }
  std::string ClientLog() const { return CControllerRun::ReadText(m_client / "client.log"); }

  // The controller with validation on, the agent, the client's
  // configuration naming the controller; extra settings and configuration
  // lines as given.
  void StartSite(const std::vector<std::string>& settings = {}, const std::string& strClientLines = "") {
    fs::copy_file(fs::path(CREDFLOW_MODULE_DIR) / "Scripts" / "Pwd_Validation.txt",
                  m_run.Module() / "Scripts" / "Pwd_Validation.txt");
    const fs::path common = m_run.Root() / "Common_Test.txt";
    std::ofstream(common) << kCommonScript;
    m_run.WriteConfig("console 1\nappend 1\n");
    std::vector<std::string> lines = {"\"Settings m_nVerbose\"=dword:00000001", "\"Settings m_bValidation\"=dword:00000001",
                                      "\"Settings strCommon2\"=\"" + common.string() + "\""};
    lines.insert(lines.end(), settings.begin(), settings.end());
    m_run.WriteSettings(lines);
    for (size_t i = 0; i < kKeys.size(); ++i) {
      CChild child({m_run.Admin().string(), "keys", "set", std::to_string(i)}, m_run.Env(), kKeys[i] + "\n");
      std::string out, err;
      ASSERT_EQ(child.Finish(out, err, 60000), 0) << out << err;
    }
    m_agent.SetEnv("CREDFLOW_TEST_ACCOUNTS", (m_agent.Root() / "accounts").string());
    ASSERT_TRUE(m_agent.Start()) << m_agent.OutputText();
    UseAgent();
    StartController();
    // Its port from now on, through its restarts.
    m_run.WriteConfig("console 1\nappend 1\nport " + std::to_string(m_port) + "\n");
    std::ofstream(Config()) << "# the test's client\n"
                            << "controller 127.0.0.1:" << m_port << "\n"
                            << "queue " << (m_client / "queue.dat").string() << "\n"
                            << "log " << (m_client / "client.log").string() << "\n"
                            << "domain CORP\ntimeout 5\nexclude svc-*\n"
                            << strClientLines;
    StartClient();
    ASSERT_TRUE(m_dc.StartSync(Program("credflow-samba-sync"), {"CREDFLOW_CLIENT_CONFIG=" + Config().string()}))
        << m_dc.Error();
    // samba-tool's first pass gives every account; forwarding begins then.
    ASSERT_TRUE(WaitFor([this] { return ClientLog().find("forwarding begins") != std::string::npos; }, 60s))
        << ClientLog() << m_dc.SyncLog();
  }

  void UseAgent() {
    m_run.UseAgentTable("    [ '" + m_agent.Address() + "', " + std::to_string(m_agent.Port()) +
                        ", 'DC agent', ['CORP'], ['*'] ],\n");
  }

  void StartController() {
    m_run.Start({"-debug"});
    m_port = m_run.WaitUntilListening();
    ASSERT_NE(m_port, 0) << m_run.OutputText();
  }
  void StopController() {
    m_run.Signal(SIGINT);
    EXPECT_EQ(m_run.Wait(30s), 0);
  }
  void KillController() {
    m_run.Signal(SIGKILL);
    m_run.Wait(30s);
  }

  void StartClient() {
    m_clientPid = SpawnChild({Program("credflow-client"), "--config", Config().string(), "--foreground"},
                             ChildEnvironment({}, {"NOTIFY_SOCKET", "INVOCATION_ID"}),
                             (m_client / "client-output.txt").string(), true);
    ASSERT_GT(m_clientPid, 0);
  }
  void StopClient(int nSignal = SIGTERM) {
    if (m_clientPid <= 0) return;
    kill(m_clientPid, nSignal);
    WaitChild(m_clientPid, 20s);
    KillChild(m_clientPid);
  }

  std::vector<std::string> AccountLines() const {
    std::istringstream in(CAgentRun::ReadText(m_agent.Root() / "accounts"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool HasArrived(const std::string& strUser, const std::string& strPassword) const {
    const std::string line = strUser + " " + Md5Hex(strPassword);
    for (const std::string& l : AccountLines())
      if (l == line) return true;
    return false;
  }
  bool WaitForArrival(const std::string& strUser, const std::string& strPassword,
                      std::chrono::milliseconds limit = 90s) const {
    return WaitFor([&] { return HasArrived(strUser, strPassword); }, limit);
  }
  bool WaitForClientLog(const std::string& text, size_t nTimes = 1, std::chrono::milliseconds limit = 60s) const {
    return WaitFor([&] { return Count(ClientLog(), text) >= nTimes; }, limit);
  }

  // No password in any file of the client's folder (its log, the sealed
  // queue, the state), of the domain controller's logs, or of the
  // controller's tree.
  void ExpectNoPasswordAnywhere(const std::vector<std::string>& passwords) {
    std::string all = m_run.AllFilesText();
    for (auto& e : fs::recursive_directory_iterator(m_client))
      if (e.is_regular_file()) all += CAgentRun::ReadText(e.path());
    // The domain controller's logs and outputs; its databases and key rings
    // hold what the domain keeps.
    for (auto& e : fs::recursive_directory_iterator(m_dc.Folder())) {
      const std::string path = e.path().string(), ext = e.path().extension().string();
      if (!e.is_regular_file() || ext == ".ldb" || ext == ".tdb") continue;
      bool bSkip = false;
      for (const char* pszFolder : {"/private/", "/gnupg/", "/state/", "/cache/", "/bind-dns/"})
        bSkip = bSkip || path.find(pszFolder) != std::string::npos;
      if (!bSkip) all += CAgentRun::ReadText(e.path());
    }
    ASSERT_FALSE(all.empty());
    for (const std::string& pw : passwords) EXPECT_EQ(all.find(pw), std::string::npos) << "found: " << pw;
  }

  CDomainController m_dc;
  CControllerRun m_run;
  CAgentRun m_agent{"127.0.0.1", kKeys};
  fs::path m_client;
  pid_t m_clientPid = -1;
  int m_port = 0;
};

TEST_F(SambaDomainController, ResetsAndOwnChangesReachTheAgentAndARefusedPasswordStaysRefused) {
  StartSite({}, "exclude-group no sync\n");
  const std::string reset = "Reset-Pa55-1", own = "Own-Pa55-2";
  ASSERT_TRUE(m_dc.ResetPassword("alice", reset)) << ClientLog();
  EXPECT_TRUE(WaitForArrival("alice", reset)) << ClientLog() << m_dc.SyncLog();
  ASSERT_TRUE(m_dc.ChangeOwnPassword("alice", reset, own)) << m_dc.KpasswdOutput() << ClientLog();
  EXPECT_TRUE(WaitForArrival("alice", own)) << ClientLog();
  EXPECT_TRUE(WaitForClientLog("alice: the new password was accepted by 127.0.0.1:", 2)) << ClientLog();

  // The sample validation refuses a password of fewer than 8 characters;
  // the domain then keeps the old one, over the network and in a reset.
  EXPECT_FALSE(m_dc.ChangeOwnPassword("alice", own, "Sh0rt!")) << m_dc.KpasswdOutput();
  EXPECT_NE(m_dc.KpasswdOutput().find("rejected"), std::string::npos) << m_dc.KpasswdOutput();
  EXPECT_FALSE(m_dc.ResetPassword("chloe", "Sh0rt!"));
  EXPECT_TRUE(WaitForClientLog("alice: the new password was refused by 127.0.0.1:")) << ClientLog();
  const std::string after = "After-Pa55-3";
  ASSERT_TRUE(m_dc.ChangeOwnPassword("alice", own, after)) << "the old password still holds" << m_dc.KpasswdOutput();
  EXPECT_TRUE(WaitForArrival("alice", after)) << ClientLog();

  // An excluded account is not asked about and not forwarded; the accounts
  // without a cleartext that the first pass gave (the administrator, Guest)
  // were not either.
  ASSERT_EQ(m_dc.SambaToolInside({"user", "create", "svc-backup", "--random-password"}), 0);
  ASSERT_TRUE(m_dc.ResetPassword("svc-backup", "Svc-Pa55-4"));
  EXPECT_TRUE(WaitForClientLog("svc-backup: not reported (excluded by name)")) << ClientLog();
  EXPECT_NE(ClientLog().find("svc-backup: accepted without a check (excluded by name)"), std::string::npos);
  // Group membership comes from the directory (memberOf) with the change.
  // Dave's first password is forwarded; once he is in the group, no more.
  const std::string first = "Fresh-Start-7";
  ASSERT_EQ(m_dc.SambaToolInside({"user", "create", "dave"}, first + "\n" + first + "\n"), 0) << m_dc.SambaToolOutput();
  EXPECT_TRUE(WaitForArrival("dave", first)) << ClientLog();
  ASSERT_EQ(m_dc.SambaToolInside({"group", "add", "No Sync"}), 0);
  ASSERT_EQ(m_dc.SambaToolInside({"group", "addmembers", "No Sync", "dave"}), 0);
  ASSERT_TRUE(m_dc.ResetPassword("dave", "Later-Pa55-6"));
  EXPECT_TRUE(WaitForClientLog("dave: not reported (a member of the excluded group No Sync)")) << ClientLog();
  const std::string mark = "Mark-Pa55-5";
  ASSERT_TRUE(m_dc.ResetPassword("chloe", mark));
  EXPECT_TRUE(WaitForArrival("chloe", mark));
  for (const std::string& line : AccountLines()) {
    EXPECT_TRUE(line.rfind("alice ", 0) == 0 || line.rfind("chloe ", 0) == 0 || line == "dave " + Md5Hex(first))
        << line;
  }
  // samba-tool leaves the key distribution account out itself.
  EXPECT_EQ(Count(m_dc.SyncLog(), "for CN=krbtgt,"), 0u);
  EXPECT_GT(Count(m_dc.SyncLog(), "Call Popen"), 3u);
  StopController();
  ExpectNoPasswordAnywhere({reset, own, after, "Sh0rt!", "Svc-Pa55-4", first, "Later-Pa55-6", mark});
}

TEST_F(SambaDomainController, ChangesWaitInTheQueueWhileTheControllerOrTheClientIsDown) {
  StartSite();
  StopController();
  const std::string first = "Queued-Pa55-1";
  // Unanswered checks are accepted by default: the change goes through.
  ASSERT_TRUE(m_dc.ResetPassword("alice", first));
  EXPECT_TRUE(WaitForClientLog("alice: no controller answered; the new password is accepted")) << ClientLog();
  EXPECT_TRUE(WaitForClientLog("CORP\\alice: new password queued (1 in the queue)")) << ClientLog();
  EXPECT_TRUE(WaitForClientLog("it stays queued and is sent again")) << ClientLog();
  // With "unanswered refuse" (the hooks read the file at every run) the
  // domain refuses a password nobody could check, and keeps the old one.
  std::ofstream(Config(), std::ios::app) << "unanswered refuse\n";
  EXPECT_FALSE(m_dc.ChangeOwnPassword("alice", first, "Unchecked-Pa55")) << m_dc.KpasswdOutput();
  EXPECT_TRUE(WaitForClientLog("alice: no controller answered; the new password is refused")) << ClientLog();
  StartController();
  EXPECT_TRUE(WaitForArrival("alice", first)) << ClientLog();
  ASSERT_TRUE(m_dc.ChangeOwnPassword("alice", first, "Checked-Pa55-3")) << "the old one holds" << m_dc.KpasswdOutput();
  EXPECT_TRUE(WaitForArrival("alice", "Checked-Pa55-3")) << ClientLog();

  StopClient();
  const std::string second = "Queued-Pa55-2";
  ASSERT_TRUE(m_dc.ResetPassword("alice", second));
  EXPECT_TRUE(WaitForClientLog("CORP\\alice: new password queued", 2)) << ClientLog();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(HasArrived("alice", second));
  StartClient();
  EXPECT_TRUE(WaitForArrival("alice", second)) << ClientLog();
  EXPECT_EQ(AccountLines().size(), 3u);
}

TEST_F(SambaDomainController, KillsOfSambaToolTheClientAndTheControllerLoseNoChangeAndTheNewestArrivesLast) {
  StartSite();
  std::vector<std::string> passwords;
  for (int i = 1; i <= 6; ++i) {
    const std::string pw = "Stream-Pa55-" + std::to_string(i);
    passwords.push_back(pw);
    ASSERT_TRUE(m_dc.ResetPassword("alice", pw)) << i;
    switch (i % 3) {
      case 0:  // samba-tool, most likely before it has given the change to the hook
        m_dc.StopSync(SIGKILL);
        ASSERT_TRUE(m_dc.StartSync(Program("credflow-samba-sync"), {"CREDFLOW_CLIENT_CONFIG=" + Config().string()}));
        break;
      case 1:  // the client, while it may be sending
        std::this_thread::sleep_for(std::chrono::milliseconds(150 * i));
        StopClient(SIGKILL);
        StartClient();
        break;
      case 2:  // the controller, while it may be answering or forwarding
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * i));
        KillController();
        StartController();
        break;
    }
    // The next change once this one is queued: samba-tool gives an
    // account's state, so two changes it had not yet seen would come as one.
    ASSERT_TRUE(WaitForClientLog("CORP\\alice: new password queued", static_cast<size_t>(i), 60s))
        << i << ClientLog() << m_dc.SyncLog();
  }
  for (const std::string& pw : passwords) EXPECT_TRUE(WaitForArrival("alice", pw)) << pw << ClientLog();
  // Every change once, or twice where a kill came between the
  // controller's answer and the removal from the queue; the newest last.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<std::string> lines = AccountLines();
        return !lines.empty() && lines.back() == "alice " + Md5Hex(passwords.back());
      },
      60s))
      << CAgentRun::ReadText(m_agent.Root() / "accounts") << ClientLog();
}

#ifdef CREDFLOW_HAVE_OPENSSL
TEST_F(SambaDomainController, HooksAndClientUseTlsWithTheirCertificateWhenForwardingNeedsIt) {
  const fs::path pki = m_client / "pki";
  fs::create_directories(pki);
  CTestPki certs(pki);
  StartSite({"\"Settings m_nClientTransport\"=dword:00000001", "\"Settings strTlsCertificate\"=\"" + certs.server.cert + "\"",
             "\"Settings strTlsKey\"=\"" + certs.server.key + "\"", "\"Settings strTlsClientCA\"=\"" + certs.caFile + "\""},
            "tls-ca " + certs.caFile + "\ntls-cert " + certs.good.cert + "\ntls-key " + certs.good.key + "\n");
  const std::string pw = "Tls-Pa55-1";
  ASSERT_TRUE(m_dc.ResetPassword("alice", pw));
  EXPECT_TRUE(WaitForArrival("alice", pw)) << ClientLog() << m_run.LogText();
  EXPECT_NE(ClientLog().find("TLS with a client certificate"), std::string::npos);
  // The client, which runs on, resumes its session with the controller for
  // the next change.
  const std::string pw2 = "Tls-Pa55-2";
  ASSERT_TRUE(m_dc.ResetPassword("alice", pw2));
  EXPECT_TRUE(WaitForArrival("alice", pw2)) << ClientLog() << m_run.LogText();
  StopController();
  const std::string log = m_run.LogText();
  EXPECT_GE(Count(log, "CN=dc01.corp.example"), 4u) << log;
  EXPECT_GE(Count(log, ", session resumed"), 1u) << log;
}
#endif

}  // namespace
