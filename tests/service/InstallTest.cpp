// Installing and removing the service as an administrator would, with the
// units going to a folder of the test's own (CREDFLOW_UNIT_DIR).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "tests/common/ControllerRun.h"

namespace {

const char* kUnit = "kor-credflow-controller.service";

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_units = m_run.Root() / "units";
    fs::create_directories(m_units);
    m_run.SetEnv("CREDFLOW_UNIT_DIR", m_units.string());
  }
  std::string Unit() const { return CControllerRun::ReadText(m_units / kUnit); }
  // systemd's own check of the unit (where its tools are installed).
  void Verify() {
    if (system("command -v systemd-analyze >/dev/null 2>&1") != 0) return;
    std::string cmd = "systemd-analyze verify '" + (m_units / kUnit).string() + "' >'" +
                      (m_run.Root() / "verify.txt").string() + "' 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << CControllerRun::ReadText(m_run.Root() / "verify.txt") << Unit();
  }
  // Runs the program and returns what it printed.
  std::string Run(const std::vector<std::string>& args) {
    EXPECT_EQ(m_run.Run(args), 0);
    return m_run.OutputText();
  }

  CControllerRun m_run;
  fs::path m_units;
};

TEST_F(InstallTest, AutomaticInstallWritesAUnitWithoutThePasswordAndRemoveDeletesIt) {
  // With tracing on, so that every line the program can write about the
  // install is written.
  m_run.WriteConfig("debug 9\n");
  std::string out = Run({"-install", "auto", "svcuser", "secret"});
  EXPECT_NE(out.find("Service Created\n===============\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Status name ....: KOR CredFlow Controller\n"), std::string::npos);
  EXPECT_NE(out.find("Executable .....: " + m_run.Executable().string() + "\n"), std::string::npos);
  EXPECT_NE(out.find("Start mode .....: Automatic\n"), std::string::npos);

  std::string unit = Unit();
  EXPECT_NE(unit.find("\nDescription=KOR Password Synchronizer Controller, "), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nExecStart=\"" + m_run.Executable().string() + "\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nUser=svcuser\n"), std::string::npos);
  // A start that fails exits 1 (ControllerStart tests), which this restarts
  // after a pause, for as long as it fails.
  EXPECT_NE(unit.find("\nRestart=on-failure\nRestartSec=5\n"), std::string::npos);
  EXPECT_NE(unit.find("\nKillMode=mixed\n"), std::string::npos);
  EXPECT_NE(unit.find("\n[Install]\nWantedBy=multi-user.target\n"), std::string::npos);

  // The password is in no file the program wrote (unit, log, registry) and
  // not in its output.
  EXPECT_NE(out.find("Password     = ########"), std::string::npos) << out;
  EXPECT_EQ(m_run.AllFilesText().find("secret"), std::string::npos);

  Verify();

  out = Run({"-remove"});
  EXPECT_NE(out.find("Removed."), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(m_units / kUnit));
}

TEST_F(InstallTest, DemandInstallHasNoInstallSectionAndTheAccountDecidesTheUser) {
  struct Case {
    std::vector<std::string> args;
    std::string userLine;  // empty: no User= line (the local system account)
  };
  const Case cases[] = {
      {{"-install"}, ""},
      {{"-install", "manual", "DOM\\svcuser", "pw"}, "\nUser=DOM\\svcuser\n"},
      {{"-install", "manual", "svc@dom.example", "pw"}, "\nUser=svc@dom.example\n"},
      // The password read from standard input (here at its end at once).
      {{"-install", "manual", "svcuser", "-"}, "\nUser=svcuser\n"},
      {{"-install", "manual", "svcuser"}, "\nUser=svcuser\n"},
  };
  for (const auto& c : cases) {
    std::string out = Run(c.args);
    EXPECT_NE(out.find("Start mode .....: Manual\n"), std::string::npos) << out;
    std::string unit = Unit();
    if (c.userLine.empty())
      EXPECT_EQ(unit.find("User="), std::string::npos) << unit;
    else
      EXPECT_NE(unit.find(c.userLine), std::string::npos) << unit;
    EXPECT_EQ(unit.find("[Install]"), std::string::npos) << unit;
    Verify();
    Run({"-remove"});
  }
}

// Folder names holding a blank, "%" or "$" still name the one program:
// systemd finds it (verify checks that ExecStart is executable). A quote
// systemd would refuse in a program's name is refused at install.
TEST(InstallPath, UnusualFolderNamesAreQuotedAndEscapedInExecStart) {
  struct Case {
    std::string folder;
    std::string execStart;  // empty: the install fails with 123
  };
  const Case cases[] = {
      {"Ctl 100% $HOME", "Ctl 100%% $HOME/credflow-controller\"\n"},
      {"Ctl \"x\"", ""},
  };
  for (const auto& c : cases) {
    CControllerRun run(c.folder);
    fs::path units = run.Root() / "units";
    fs::create_directories(units);
    run.SetEnv("CREDFLOW_UNIT_DIR", units.string());
    EXPECT_EQ(run.Run({"-install", "auto"}), c.execStart.empty() ? 1 : 0);
    std::string unit = CControllerRun::ReadText(units / kUnit);
    if (c.execStart.empty()) {
      EXPECT_TRUE(unit.empty()) << unit;
      EXPECT_NE(run.OutputText().find("Status code ...: 123\n"), std::string::npos) << run.OutputText();
      continue;
    }
    EXPECT_NE(unit.find(c.execStart), std::string::npos) << unit;
    if (system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
      std::string cmd = "systemd-analyze verify '" + (units / kUnit).string() + "' >/dev/null 2>&1";
      EXPECT_EQ(system(cmd.c_str()), 0) << unit;
    }
  }
}

// Every failure is the system's block and exit status 1, for the scripts
// that install the service; success is exit status 0.
TEST_F(InstallTest, FailuresAreReportedWithTheSystemWordingAndExitStatus1) {
  struct Case {
    std::vector<std::string> args;
    std::string block;
    int nExit;
  };
  const std::string kOpenError =
      "Error Opening The Service Control Manager\n"
      "=========================================\n";
  const std::string kCreateError = "Error Creating Service\n======================\n";
  const std::string kBadAccount =
      kCreateError + "Status code ...: 1057\nStatus text ...: The account name is invalid or does not exist, or "
                     "the password is invalid for the account name specified.\n\n";
  const Case cases[] = {
      {{"-remove"},
       kOpenError + "Status code ...: 1060\n"
                    "Status text ...: The specified service does not exist as an installed service.\n\n",
       1},
      {{"-install", "auto"}, "Service Created\n", 0},
      {{"-install", "auto"}, kCreateError + "Status code ...: 1073\nStatus text ...: The specified service already exists.\n\n", 1},
      {{"-remove"}, "", 0},
      // An account a unit cannot hold is refused, not written.
      {{"-install", "auto", "evil\nExecStartPre=/bin/sh", "pw"}, kBadAccount, 1},
      {{"-install", "auto", "DOM\\", "pw"}, kBadAccount, 1},
      {{"-install", "auto", "%n", "pw"}, kBadAccount, 1},
      // One argument with a blank: not the account "a" with the password "b".
      {{"-install", "auto", "a b", "pw"}, kBadAccount, 1},
      {{"-install", "manual", "svc user"}, kBadAccount, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m_run.Run(c.args), c.nExit) << c.args[0] << " " << (c.args.size() > 2 ? c.args[2] : "");
    std::string out = m_run.OutputText();
    EXPECT_NE(out.find(c.block), std::string::npos) << c.args[0] << "\n" << out;
  }
  EXPECT_FALSE(fs::exists(m_units / kUnit));

  // A unit folder that cannot be written (procfs refuses even root).
  m_run.SetEnv("CREDFLOW_UNIT_DIR", "/proc/1");
  EXPECT_EQ(m_run.Run({"-install", "auto", "svcuser", "secret"}), 1);
  std::string out = m_run.OutputText();
  EXPECT_NE(out.find(kOpenError + "Status code ...: 5\nStatus text ...: Access is denied.\n"), std::string::npos)
      << out;
}

// The program's first work is the log and its registry record; with the
// registry file's lock held by another writer it waits there. By then the
// password is already gone from the process list.
TEST_F(InstallTest, PasswordLeavesTheProcessListBeforeAnythingElseRuns) {
  const fs::path lockPath = m_run.Module() / "registry.reg.lock";
  const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  m_run.Start({"-install", "auto", "svcuser", "Secr3t-Pa55"});
  const std::string proc = "/proc/" + std::to_string(m_run.Pid());
  bool bWaiting = false;
  for (int i = 0; i < 1000 && !bWaiting && !m_run.HasEnded(); ++i) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(proc + "/fd", ec))
      bWaiting = bWaiting || fs::read_symlink(e.path(), ec) == lockPath;
    if (!bWaiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string cmdline = CControllerRun::ReadText(proc + "/cmdline");
  flock(lock, LOCK_UN);
  close(lock);
  EXPECT_EQ(m_run.Wait(), 0) << m_run.OutputText();
  ASSERT_TRUE(bWaiting) << "the program never waited for the registry lock";
  EXPECT_NE(cmdline.find("svcuser"), std::string::npos);
  EXPECT_EQ(cmdline.find("Secr3t-Pa55"), std::string::npos);
}

TEST_F(InstallTest, UsageTextAndDispatcherErrorOutsideTheServiceManager) {
  m_run.WriteConfig("console 1\n");
  std::string out = Run({"-?"});
  EXPECT_NE(out.find("Command line\n"
                     "============\n"
                     "-install <Auto/Manual> <username> <password> to install the service\n"
                     "-remove                                      to remove the service\n"
                     "-debug                                       to run on console (debug)\n"
                     "-?                                           displays this message\n"),
            std::string::npos)
      << out;

  // Outside the service manager it fails with exit code 1 and says so on
  // standard error.
  m_run.WriteConfig("console 1\ndebug 1\n");
  EXPECT_EQ(m_run.Run({}), 1);
  out = m_run.OutputText();
  EXPECT_NE(out.find("\ncredflow-controller: not started by the service manager (1063: The service process could "
                     "not connect to the service controller.); \"-debug\" runs it on the console\n"),
            std::string::npos)
      << out;
  // The address of the service function in eight hexadecimal digits.
  EXPECT_TRUE(std::regex_search(out, std::regex("\nTRACE \\(1\\) :   Service proc = [0-9a-f]{8}\n"))) << out;
  EXPECT_NE(out.find("Error starting Service Control Dispatcher\n"
                     "=========================================\n"
                     "Status code ...: 1063\n"
                     "Status text ...: The service process could not connect to the service controller.\n\n"),
            std::string::npos)
      << out;
}

}  // namespace

namespace {

// Where systemd runs, install and remove also drive systemctl. The sandbox
// makes such a machine for the program alone: in a mount namespace of its
// own, /run/systemd/system exists, the system's unit folder is a folder of
// the test's, and "systemctl" is a script of the test's that records its
// calls. Needs the right to make a mount namespace (root); skipped otherwise.
class CSystemdSandbox {
 public:
  static bool Possible() {
    return system("unshare -m --propagation private true >/dev/null 2>&1") == 0 &&
           fs::is_directory("/etc/systemd/system");
  }
  // systemctlBody: the shell lines the script runs after recording its call.
  explicit CSystemdSandbox(const std::string& systemctlBody) {
    m_run.WriteConfig("console 1\ndebug 1\n");
    fs::create_directories(Units());
    fs::create_directories(Bin());
    std::ofstream script(Bin() / "systemctl");
    script << "#!/bin/sh\n"
              "tr '\\0' ' ' < /proc/$PPID/cmdline >> '"
           << (Root() / "cmdline.txt").string() << "'\n"
           << "echo \"$*\" >> '" << (Root() / "calls.txt").string() << "'\n"
           << systemctlBody;
    script.close();
    fs::permissions(Bin() / "systemctl", fs::perms::owner_all);
  }
  fs::path Root() const { return m_run.Root(); }
  fs::path Units() const { return Root() / "units"; }
  fs::path Bin() const { return Root() / "bin"; }

  // Runs the controller with each argument list in turn, in one namespace;
  // the exit status of each run, in order.
  std::vector<int> Run(const std::vector<std::string>& runs, const std::string& between = "true") {
    std::string script = "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && mount --bind '" +
                         Units().string() + "' /etc/systemd/system || exit 99\n";
    for (const std::string& args : runs) {
      script += Command(args) + "\necho $? >> '" + (Root() / "status.txt").string() + "'\n" + between + "\n";
    }
    std::ofstream(Root() / "namespace.sh") << script;
    EXPECT_EQ(system(("unshare -m --propagation private sh '" + (Root() / "namespace.sh").string() + "'").c_str()), 0)
        << Output();
    std::vector<int> status;
    std::istringstream in(CControllerRun::ReadText(Root() / "status.txt"));
    for (int n; in >> n;) status.push_back(n);
    return status;
  }
  std::string Output() const { return CControllerRun::ReadText(Root() / "out.txt"); }
  std::string Calls() const { return CControllerRun::ReadText(Root() / "calls.txt"); }
  std::string CommandLines() const { return CControllerRun::ReadText(Root() / "cmdline.txt"); }

 private:
  std::string Command(const std::string& args) const {
    return "env -u CREDFLOW_UNIT_DIR -u NOTIFY_SOCKET -u INVOCATION_ID CREDFLOW_REGISTRY='" +
           (m_run.Module() / "registry.reg").string() + "' TEMP='" + (Root() / "temp").string() + "' PATH='" +
           Bin().string() + "':\"$PATH\" '" + m_run.Executable().string() + "' " + args + " >> '" +
           (Root() / "out.txt").string() + "' 2>&1";
  }
  CControllerRun m_run;
};

// Plays a service that takes two polls to stop.
TEST(InstallWithSystemd, InstallEnablesAndRemoveStopsDisablesAndReloads) {
  if (!CSystemdSandbox::Possible()) GTEST_SKIP() << "no mount namespace for a systemd of the test's own";
  const std::string dummy;
  CSystemdSandbox box(dummy);
  const std::string state = (box.Root() / "stopping").string();
  {
    std::ofstream script(box.Bin() / "systemctl", std::ios::app);
    script << "state='" << state << "'\n"
           << "if [ \"$1\" = show ]; then\n"
              "  n=$(cat \"$state\" 2>/dev/null || echo 0)\n"
              "  if [ \"$n\" -gt 0 ]; then echo $((n - 1)) > \"$state\"; echo deactivating; else echo inactive; fi\n"
              "fi\n";
  }
  EXPECT_EQ(box.Run({"-install auto svcuser secret", "-remove"},
                    "ls /etc/systemd/system >> '" + (box.Root() / "listed.txt").string() + "'; echo 3 > '" + state + "'"),
            (std::vector<int>{0, 0}));

  const std::string out = box.Output();
  EXPECT_EQ(CControllerRun::ReadText(box.Root() / "listed.txt"), std::string(kUnit) + "\n");
  EXPECT_EQ(box.Calls(),
            "daemon-reload\n"
            "enable --quiet kor-credflow-controller.service\n"
            "show --property=ActiveState --value kor-credflow-controller.service\n"
            "stop --no-block kor-credflow-controller.service\n"
            "show --property=ActiveState --value kor-credflow-controller.service\n"
            "show --property=ActiveState --value kor-credflow-controller.service\n"
            "show --property=ActiveState --value kor-credflow-controller.service\n"
            "disable --quiet kor-credflow-controller.service\n"
            "daemon-reload\n");
  EXPECT_NE(out.find("Stopping Service\nTRACE (1) :   .\nTRACE (1) :   Stopped.\nTRACE (1) :   Removed.\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(box.Units() / kUnit));
  EXPECT_EQ(out.find("secret"), std::string::npos);
  // While the install ran, the process list showed its command line without
  // the password.
  const std::string cmdline = box.CommandLines();
  EXPECT_NE(cmdline.find("-install auto svcuser "), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("secret"), std::string::npos) << cmdline;
}

// A step systemd refuses fails the install or the remove: the system's block
// with what systemctl said, and exit status 1. A unit that could not be
// enabled is not left behind; one that could not be disabled stays.
TEST(InstallWithSystemd, RefusedStepsAreFailuresWithSystemctlsOutput) {
  if (!CSystemdSandbox::Possible()) GTEST_SKIP() << "no mount namespace for a systemd of the test's own";
  CSystemdSandbox box(
      "case \"$1\" in\n"
      "  enable|disable) echo \"Failed to $1 unit: Access denied\" >&2; echo 'see the journal'; exit 1;;\n"
      "  show) echo active;;\n"
      "  stop) echo 'Failed to stop kor-credflow-controller.service: Interactive authentication required.' >&2;"
      " exit 4;;\n"
      "esac\n");
  EXPECT_EQ(box.Run({"-install auto svcuser secret", "-install manual", "-remove"}), (std::vector<int>{1, 0, 1}));
  const std::string out = box.Output();
  EXPECT_NE(out.find("Error Creating Service\n"
                     "======================\n"
                     "Status code ...: 1\n"
                     "Status text ...: Incorrect function.\n"
                     "Command .......: systemctl enable --quiet kor-credflow-controller.service\n"
                     "Exit status ...: 1\n"
                     "Output ........: Failed to enable unit: Access denied\n"
                     "Output ........: see the journal\n\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Error Stopping Service\n"
                     "======================\n"
                     "Status code ...: 1061\n"
                     "Status text ...: The service cannot accept control messages at this time.\n"
                     "Command .......: systemctl stop --no-block kor-credflow-controller.service\n"
                     "Exit status ...: 4\n"
                     "Output ........: Failed to stop kor-credflow-controller.service: Interactive authentication "
                     "required.\n\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("TRACE (1) :   Failed to remove.\n"
                     "Error Removing Service\n"
                     "======================\n"
                     "Status code ...: 1\n"
                     "Status text ...: Incorrect function.\n"
                     "Command .......: systemctl disable --quiet kor-credflow-controller.service\n"
                     "Exit status ...: 1\n"
                     "Output ........: Failed to disable unit: Access denied\n"),
            std::string::npos)
      << out;
  // The manual install's unit stays, as systemd still has it enabled.
  EXPECT_TRUE(fs::exists(box.Units() / kUnit));
  EXPECT_EQ(box.Calls(),
            "daemon-reload\n"
            "enable --quiet kor-credflow-controller.service\n"
            "daemon-reload\n"
            "daemon-reload\n"
            "show --property=ActiveState --value kor-credflow-controller.service\n"
            "stop --no-block kor-credflow-controller.service\n"
            "disable --quiet kor-credflow-controller.service\n");
}

}  // namespace
