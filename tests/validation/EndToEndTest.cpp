// The controller as a user runs it: started in console mode in an install
// tree of its own, asked by credflow-admin notify as a password-filter client
// asks, with the sample site's validation script and a user file as the
// domain.
#include <gtest/gtest.h>

#include <atomic>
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
  void SetSettings(int nValidation, int nVerbose) {
    m_run.WriteSettings({"\"Settings m_bValidation\"=dword:0000000" + std::to_string(nValidation),
                         "\"Settings m_nVerbose\"=dword:0000000" + std::to_string(nVerbose)});
  }

  void StartController() {
    m_run.WriteConfig("console 1\nappend 1\n");
    m_run.Start({"-debug"});
    m_port = m_run.WaitUntilListening();
    ASSERT_NE(m_port, 0) << m_run.OutputText();
  }

  // credflow-admin notify with the password on its standard input.
  NotifyResult Notify(const std::string& strSystem, const std::string& strPassword, const std::string& strFlag,
                      int nId = 0) {
    fs::path in = m_run.Root() / ("pw-" + std::to_string(nId));
    fs::path out = m_run.Root() / ("out-" + std::to_string(nId));
    std::ofstream(in) << strPassword << "\n";
    std::string cmd = std::string("'") + CREDFLOW_MODULE_DIR + "/credflow-admin' notify --port " +
                      std::to_string(m_port) + " --user alice --system " + strSystem + " --timeout 30 " + strFlag +
                      " < '" + in.string() + "' > '" + out.string() + "' 2>&1";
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
    EXPECT_EQ(m_run.Wait(20s), 0);
    return m_run.LogText();
  }

  CControllerRun m_run;
  int m_port = 0;
};

TEST_F(EndToEndTest, ClientsGetTheVerdictsAndThePasswordStaysOutOfLogAndConsole) {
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
  EXPECT_NE(log.find("] Error .: Password rejected: \r\n"), std::string::npos);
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

TEST_F(EndToEndTest, ConcurrentOldPasswordChecksAllGetTheirVerdict) {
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
