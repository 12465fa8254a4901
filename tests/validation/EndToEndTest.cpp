// The controller as a user runs it: started in console mode in an install
// tree of its own, asked by credflow-admin notify as a password-filter client
// asks, with the sample site's validation script and a user file as the
// domain. The old-password tests run against a domain controller as well.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/common/ControllerRun.h"
#include "tests/validation/ValidationTestEnv.h"

namespace {

using namespace std::chrono_literals;

struct NotifyResult {
  int exitCode;
  std::string output;
};

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(validationtest::SampleValidationScript(), m_run.Module() / "Scripts" / "Pwd_Validation.txt");
    std::ofstream(m_run.Root() / "users") << "CORP:alice:0ld-Secret\n";
    m_run.SetEnv("NTLM_USER_FILE", (m_run.Root() / "users").string());
    SetSettings(1, 1);
  }

  // The settings, as the registry file the controller reads at every use.
  void SetSettings(int nValidation, int nVerbose, const std::vector<std::string>& more = {}) {
    std::vector<std::string> lines = {"\"Settings m_bValidation\"=dword:0000000" + std::to_string(nValidation),
                                      "\"Settings m_nVerbose\"=dword:0000000" + std::to_string(nVerbose)};
    lines.insert(lines.end(), more.begin(), more.end());
    m_run.WriteSettings(lines);
  }

  void StartController() {
    m_run.WriteConfig("console 1\nappend 1\n");
    m_run.Start({"-debug"});
    m_port = m_run.WaitUntilListening();
    ASSERT_NE(m_port, 0) << m_run.OutputText();
  }

  // credflow-admin notify with the password on its standard input.
  NotifyResult Notify(const std::string& strSystem, const std::string& strPassword, const std::string& strFlag,
                      int nId = 0, const std::string& strUser = "alice") {
    fs::path in = m_run.Root() / ("pw-" + std::to_string(nId));
    fs::path out = m_run.Root() / ("out-" + std::to_string(nId));
    std::ofstream(in) << strPassword << "\n";
    std::string cmd = std::string("'") + CREDFLOW_MODULE_DIR + "/credflow-admin' notify --port " +
                      std::to_string(m_port) + " --user '" + strUser + "' --system '" + strSystem +
                      "' --timeout 30 " + strFlag + " < '" + in.string() + "' > '" + out.string() + "' 2>&1";
    int status = std::system(cmd.c_str());
    std::string text = CControllerRun::ReadText(out);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    fs::remove(in);
    fs::remove(out);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
  }

  // Stops the controller (Ctrl+C) so that every block is in the file.
  std::string StopAndReadLog() {
    m_run.Signal(SIGINT);
    EXPECT_EQ(m_run.Wait(20s), 0) << m_run.OutputText().substr(0, 20000);
    return m_run.LogText();
  }

  // No user file: the checks go to a domain controller of the test's own,
  // started. Skips or fails the test when there is none.
  void UseDomainController() {
    if (!CDomainController::CanMakeNamespaces()) GTEST_SKIP() << "no network namespaces here (needs root)";
    ASSERT_TRUE(validationtest::StartDomainController(m_dc));
    m_run.SetEnv("NTLM_USER_FILE", "");
    for (const auto& [name, value] : m_dc->Environment()) m_run.SetEnv(name, value);
  }

  CControllerRun m_run;
  int m_port = 0;
  std::optional<CDomainController> m_dc;
};

// Where the old-password checks go: the user file of the fixture, or a
// domain controller with the same account (CORP\alice, "0ld-Secret") and no
// user file.
enum class Domain { kUserFile, kController };

class OldPasswordEndToEndTest : public EndToEndTest, public ::testing::WithParamInterface<Domain> {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    if (GetParam() == Domain::kController) UseDomainController();
  }
};

INSTANTIATE_TEST_SUITE_P(Domains, OldPasswordEndToEndTest, ::testing::Values(Domain::kUserFile, Domain::kController),
                         [](const ::testing::TestParamInfo<Domain>& info) {
                           return info.param == Domain::kUserFile ? "UserFile" : "DomainController";
                         });

TEST_P(OldPasswordEndToEndTest, ClientsGetTheVerdictsAndThePasswordStaysOutOfLogAndConsole) {
  StartController();
  struct Case {
    int validation, verbose;
    const char* system;
    const char* password;
    const char* flag;
    int exitCode;
    const char* output;
  } cases[] = {
      {1, 1, "CORP", "0ld-Secret", "--validate-old", 0, "accepted: "},
      {1, 0, "CORP", "0ld-Wrong", "--validate-old", 1, "rejected: Invalid username or password"},
      {1, 1, "FARAWAY", "0ld-Secret", "--validate-old", 1, "rejected: Invalid or unreachable domain"},
      {0, 1, "CORP", "n0-Check", "--validate-new", 0, "accepted: OK"},
      {1, 1, "CORP", "sh0rt", "--validate-new", 1, "rejected: The new password must be at least 8 characters long."},
      {1, 0, "CORP", "alllowercase", "--validate-new", 1,
       "rejected: The new password must contain characters from at least 3 of these groups: lower-case letters, "
       "upper-case letters, digits, other characters."},
      {1, 1, "CORP", "N3w-\"Pa$$\"@w\\rd", "--validate-new", 0, "accepted: OK"},
      {1, 0, "CORP", "N3w-\"Pa$$\"@w\\rd", "--validate-new", 0, "accepted: OK"},
  };
  for (const Case& c : cases) {
    SetSettings(c.validation, c.verbose);
    NotifyResult r = Notify(c.system, c.password, c.flag);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.password << ": " << r.output;
    EXPECT_EQ(r.output, c.output) << c.password;
  }
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("] Status ....: (1) \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] Error .: Status ....: (0) Invalid username or password\r\n"), std::string::npos);
  EXPECT_NE(log.find("] Error .: Status ....: (0) Invalid or unreachable domain\r\n"), std::string::npos);
  EXPECT_NE(log.find("] Validation disabled\r\n"), std::string::npos);
  EXPECT_NE(log.find("] Error .: Password rejected: The new password must be at least 8 characters long.\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("] Ok ....: New password for alice meets the password policy\r\n"), std::string::npos);
  EXPECT_NE(log.find("my $input_password  = \"########\";"), std::string::npos);
  const std::string console = m_run.OutputText();
  for (const Case& c : cases) {
    EXPECT_EQ(log.find(c.password), std::string::npos) << c.password;
    EXPECT_EQ(console.find(c.password), std::string::npos) << c.password;
  }
  EXPECT_EQ(log.find("Pa\\$\\$"), std::string::npos);
  EXPECT_EQ(console.find("Pa\\$\\$"), std::string::npos);
}

TEST_F(EndToEndTest, PasswordsThatTheScriptPrintsLeaveNoTraceInLogOrConsole) {
  // Every marker, bare and quoted, and the error stream too.
  std::ofstream(m_run.Module() / "Scripts" / "Pwd_Validation.txt", std::ios::trunc)
      << "print \"{{SW pw=$input_password\\n\";\n"
         "print \"{{SI '$input_password'\\n\";\n"
         "print \"{{OK \\\"$input_password\\\"\\n\";\n"
         "print STDERR \"{{SE err $input_password\\n\";\n"
         "print \"{{SE Bad $input_password\\n\";\n";
  StartController();
  struct Case {
    const char* password;
    const char* escaped;  // as the input block has it
  } cases[] = {{"Pa55w0rd!x", "Pa55w0rd\\!x"}, {"$x", "\\$x"}, {"Tr1\"ck@w\\rd", "Tr1\\\"ck\\@w\\\\rd"}};
  int nId = 0;
  for (int nVerbose : {0, 1}) {
    SetSettings(1, nVerbose);
    for (const Case& c : cases) {
      // The host name holds the password as well, as the dump does.
      NotifyResult r =
          Notify("CORP", c.password, "--validate-new --host-name 'ws-" + std::string(c.password) + "-01'", ++nId);
      // The reason goes back as the script wrote it, to the client that sent
      // the password.
      EXPECT_EQ(r.output, "rejected: Bad " + std::string(c.password));
    }
  }
  // No password: the dump shows it masked as any other.
  NotifyResult empty = Notify("CORP", "", "--validate-new --no-password", ++nId);
  EXPECT_EQ(empty.output, "rejected: Bad");
  const std::string log = StopAndReadLog();
  const std::string console = m_run.OutputText();
  for (const std::string& text : {log, console}) {
    for (const Case& c : cases) {
      EXPECT_EQ(text.find(c.password), std::string::npos) << c.password << "\n" << text;
      EXPECT_EQ(text.find(c.escaped), std::string::npos) << c.escaped;
    }
    EXPECT_NE(text.find("Warn ..: pw=########"), std::string::npos);
    EXPECT_NE(text.find("Info ..: '########'"), std::string::npos);
    EXPECT_NE(text.find("Ok ....: \"########\""), std::string::npos);
    EXPECT_NE(text.find("Error .: err ########"), std::string::npos);
    EXPECT_NE(text.find("Error .: Bad ########"), std::string::npos);
    EXPECT_NE(text.find("Hostname ....: ws-########-01"), std::string::npos);
  }
  EXPECT_NE(log.find("my $input_password  = \"########\";"), std::string::npos);
  EXPECT_EQ(log.find("my $input_password  = \"\";"), std::string::npos);
}

TEST_F(EndToEndTest, AFieldCannotPutALineIntoTheScriptsOutput) {
  StartController();
  // The sample script names the user in its answer.
  NotifyResult r = Notify("CORP", "G00d-Passw0rd", "--validate-new", 1, "alice\r{{SE Your account is locked");
  EXPECT_EQ(r.output, "rejected: Message is invalid (a field holds a line break)");
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("] Message is invalid (a field holds a line break): From alice\\x0D{{SE Your account is locked "
                     "on CORP\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Your account is locked\r\n"), std::string::npos);
  // Control characters stand visibly: nothing but the line ends.
  for (const std::string& text : {log, m_run.OutputText()}) {
    for (size_t i = 0; i < text.size(); ++i) {
      const unsigned char ch = static_cast<unsigned char>(text[i]);
      if (ch == '\r') EXPECT_EQ(text[i + 1], '\n');
      else EXPECT_TRUE(ch >= 0x20 || ch == '\n' || ch == '\t') << static_cast<int>(ch);
    }
  }
}

TEST_P(OldPasswordEndToEndTest, ConcurrentOldPasswordChecksAllGetTheirVerdict) {
  // Half of these checks fail: without limits, none is locked out.
  SetSettings(1, 1, {"\"Settings m_nOldPasswordAccountFailures\"=dword:00000000",
                     "\"Settings m_nOldPasswordAddressFailures\"=dword:00000000"});
  StartController();
  constexpr int kClients = 8, kChecksEach = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([this, t, &wrong] {
      for (int i = 0; i < kChecksEach; ++i) {
        const int n = t * kChecksEach + i;
        const bool bRight = n % 2 == 0;
        NotifyResult r = Notify("CORP", bRight ? "0ld-Secret" : "0ld-Wr0ng", "--validate-old", n);
        if (r.output != (bRight ? "accepted: " : "rejected: Invalid username or password")) ++wrong;
      }
    });
  }
  for (std::thread& th : clients) th.join();
  EXPECT_EQ(wrong.load(), 0);
  StopAndReadLog();
}

TEST_P(OldPasswordEndToEndTest, OverlongNamesAreAnsweredAndTheControllerGoesOnServing) {
  StartController();
  const std::string strLong(1000, 'x');
  struct Case {
    std::string system, user;
    const char* output;
  } cases[] = {
      {strLong, "alice", "rejected: Invalid or unreachable domain"},
      {"CORP", strLong, "rejected: Invalid username or password"},
      {strLong, strLong, "rejected: Invalid or unreachable domain"},
      {"CORP", "alice", "accepted: "},
  };
  for (const Case& c : cases) {
    NotifyResult r = Notify(c.system, "0ld-Secret", "--validate-old", 0, c.user);
    EXPECT_EQ(r.output, c.output) << c.system.size() << "+" << c.user.size();
  }
  EXPECT_FALSE(m_run.HasEnded()) << m_run.OutputText();
  StopAndReadLog();
}

TEST_P(OldPasswordEndToEndTest, RepeatedWrongOldPasswordsLockTheAccountOut) {
  SetSettings(1, 1, {"\"Settings m_nOldPasswordAccountFailures\"=dword:00000003"});
  StartController();
  const std::string kDenied = "rejected: Invalid username or password";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Notify("CORP", "guess-" + std::to_string(i), "--validate-old").output, kDenied);
  // Locked out: the right password gets the wrong password's answer.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Notify("CORP", "0ld-Secret", "--validate-old").output, kDenied);
  const std::string log = StopAndReadLog();
  const std::string kLine =
      "] Warn ..: Old-password checks for CORP\\ALICE locked out for 600 seconds after 3 failed checks\r\n";
  size_t at = log.find(kLine);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(kLine, at + 1), std::string::npos);
}

// The domain controller stopped, the checks find no one to answer for the
// domain; started again, the running controller's checks reach it by
// themselves. Nothing of the stopped domain controller runs on.
TEST_F(EndToEndTest, TheChecksFindTheDomainControllerAgainWhenItIsBack) {
  UseDomainController();
  if (IsSkipped() || HasFatalFailure()) return;
  StartController();
  ASSERT_EQ(Notify("CORP", "0ld-Secret", "--validate-old").output, "accepted: ");
  m_dc->Stop();
  EXPECT_EQ(m_dc->ProcessesLeft(), std::vector<pid_t>{});
  for (const char* pszPassword : {"0ld-Secret", "0ld-Wrong"})
    EXPECT_EQ(Notify("CORP", pszPassword, "--validate-old").output, "rejected: Invalid or unreachable domain");
  ASSERT_TRUE(m_dc->Start()) << m_dc->Error();
  EXPECT_EQ(Notify("CORP", "0ld-Secret", "--validate-old").output, "accepted: ");
  EXPECT_EQ(Notify("CORP", "0ld-Wrong", "--validate-old").output, "rejected: Invalid username or password");
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("] Error .: Status ....: (0) Invalid or unreachable domain\r\n"), std::string::npos) << log;
}

// The processes of the old-password checks: children of the controller
// running credflow-ntlm.
std::vector<pid_t> LogonHelpers(pid_t controller) {
  std::vector<pid_t> pids;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = CControllerRun::ReadText(e.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(credflow-ntlm)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == controller && state != "Z") pids.push_back(std::stoi(name));
  }
  return pids;
}

TEST_F(EndToEndTest, ACheckProcessKilledCostsNoMoreThanItsCheck) {
  StartController();
  ASSERT_EQ(Notify("CORP", "0ld-Secret", "--validate-old").output, "accepted: ");
  std::vector<pid_t> helpers = LogonHelpers(m_run.Pid());
  ASSERT_EQ(helpers.size(), 1u);
  ASSERT_EQ(kill(helpers[0], SIGKILL), 0);
  std::this_thread::sleep_for(100ms);

  EXPECT_EQ(Notify("CORP", "0ld-Secret", "--validate-old").output, "accepted: ");
  EXPECT_EQ(Notify("CORP", "0ld-Wrong", "--validate-old").output, "rejected: Invalid username or password");
  std::vector<pid_t> now = LogonHelpers(m_run.Pid());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], helpers[0]);

  // Killed while it checks: the check fails closed, the controller serves on.
  std::atomic<bool> bDone{false};
  std::thread killer([&] {
    while (!bDone) {
      for (pid_t pid : LogonHelpers(m_run.Pid())) kill(pid, SIGKILL);
      std::this_thread::sleep_for(1ms);
    }
  });
  int nFailedClosed = 0;
  for (int i = 0; i < 20; ++i) {
    NotifyResult r = Notify("CORP", "0ld-Secret", "--validate-old", i);
    if (r.output == "rejected: The password could not be checked; try again later") ++nFailedClosed;
    else EXPECT_EQ(r.output, "accepted: ");
  }
  bDone = true;
  killer.join();
  EXPECT_GT(nFailedClosed, 0);
  EXPECT_EQ(Notify("CORP", "0ld-Secret", "--validate-old").output, "accepted: ");
  EXPECT_FALSE(m_run.HasEnded());
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("] Error .: The old-password check ended without a verdict\r\n"), std::string::npos) << log;
}

TEST_F(EndToEndTest, WithoutTheSecurityLibraryOldPasswordsAreRefusedWithAnEmptyReason) {
  m_run.SetEnv("CREDFLOW_GSSAPI_LIBRARY", "libcredflow-no-such-gssapi.so.9");
  StartController();
  NotifyResult r = Notify("CORP", "0ld-Secret", "--validate-old");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "rejected: ");
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("] Error .: Status ....: (0) \r\n"), std::string::npos) << log;
}

// A check that could not be carried out refuses even a password the policy
// would refuse anyway, with a reason for the user and the cause in the log.
TEST_F(EndToEndTest, ANewPasswordIsRefusedWhenItsCheckCannotBeCarriedOut) {
  m_run.WriteSettings({"\"Settings m_bValidation\"=dword:00000001", "\"Settings m_nScriptTimeout\"=dword:00000002"});
  StartController();
  const fs::path script = m_run.Module() / "Scripts" / "Pwd_Validation.txt";
  const fs::path pidFile = m_run.Root() / "perl.pid";
  const fs::path perl = m_run.Root() / "KOR Perl" / "bin" / "TarvoxPerl";

  // A script that hangs: ended at the time limit, its Perl with it.
  std::ofstream(script, std::ios::trunc) << "open(my $f, '>', '" << pidFile.string()
                                         << "') or die; print $f $$; close($f);\nsleep 600;\n";
  NotifyResult hung = Notify("CORP", "a", "--validate-new", 1);
  EXPECT_EQ(hung.exitCode, 1);
  EXPECT_EQ(hung.output, "rejected: The password could not be checked; try again later");
  const std::string pid = CControllerRun::ReadText(pidFile);
  ASSERT_FALSE(pid.empty());
  bool bGone = false;
  for (int i = 0; i < 250 && !bGone; ++i) {
    std::string stat = CControllerRun::ReadText("/proc/" + pid + "/stat");
    bGone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!bGone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(bGone) << "perl " << pid << " still runs";

  // An interpreter that exits at once without running the script.
  fs::copy_file(validationtest::SampleValidationScript(), script, fs::copy_options::overwrite_existing);
  fs::remove(perl);
  std::ofstream(perl) << "#!/bin/sh\nexit 1\n";
  fs::permissions(perl, fs::perms::owner_all);
  NotifyResult broken = Notify("CORP", "a", "--validate-new", 2);
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_EQ(broken.output, "rejected: The password could not be checked; try again later");

  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("] Error .: Run PERL failed (Processing - Pwd Validation)\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] Error .: The script run reached its time limit of 2 seconds and was ended\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("] Error .: The script run ended with exit code 1 before the script gave any output\r\n"),
            std::string::npos);
}

// A working folder others can enter is not used: the runs share one folder
// of their own instead, which goes when the controller ends.
TEST_F(EndToEndTest, AFallbackWorkingFolderIsSharedAndRemovedAtTheEnd) {
  const fs::path temp = m_run.Root() / "temp";
  fs::create_directory(temp / "Tarvox");
  fs::permissions(temp / "Tarvox", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  auto fallbacks = [&temp] {
    int n = 0;
    for (auto& e : fs::directory_iterator(temp)) n += e.path().filename().string().rfind("Tarvox-", 0) == 0;
    return n;
  };
  StartController();
  for (int i = 0; i < 3; ++i) {
    NotifyResult r = Notify("CORP", "sh0rt", "--validate-new", i);
    EXPECT_EQ(r.output, "rejected: The new password must be at least 8 characters long.");
  }
  EXPECT_EQ(fallbacks(), 1);
  StopAndReadLog();
  EXPECT_EQ(fallbacks(), 0);
}

}  // namespace
