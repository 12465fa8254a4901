// Installing and removing the service as an administrator would, with the
// units going to a folder of the test's own (CREDFLOW_UNIT_DIR).
#include <gtest/gtest.h>

#include <regex>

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
  EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos);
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
    EXPECT_EQ(run.Run({"-install", "auto"}), 0);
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

TEST_F(InstallTest, FailuresAreReportedWithTheSystemWording) {
  struct Case {
    std::vector<std::string> args;
    std::string block;
  };
  const std::string kOpenError =
      "Error Opening The Service Control Manager\n"
      "=========================================\n";
  const Case cases[] = {
      {{"-remove"},
       kOpenError + "Status code ...: 1060\n"
                    "Status text ...: The specified service does not exist as an installed service.\n\n"},
      {{"-install", "auto"}, ""},
      {{"-install", "auto"},
       "Error Creating Service\n======================\nStatus code ...: 1073\n"
       "Status text ...: The specified service already exists.\n\n"},
      {{"-remove"}, ""},
      // An account a unit cannot hold is refused, not written.
      {{"-install", "auto", "evil\nExecStartPre=/bin/sh", "pw"}, "Status code ...: 1057\n"},
      {{"-install", "auto", "DOM\\", "pw"}, "Status code ...: 1057\n"},
      {{"-install", "auto", "%n", "pw"}, "Status code ...: 1057\n"},
  };
  for (const auto& c : cases) {
    std::string out = Run(c.args);
    EXPECT_NE(out.find(c.block), std::string::npos) << c.args[0] << "\n" << out;
  }
  EXPECT_FALSE(fs::exists(m_units / kUnit));

  // A unit folder that cannot be written (procfs refuses even root).
  m_run.SetEnv("CREDFLOW_UNIT_DIR", "/proc/1");
  std::string out = Run({"-install", "auto", "svcuser", "secret"});
  EXPECT_NE(out.find(kOpenError + "Status code ...: 5\nStatus text ...: Access is denied.\n"), std::string::npos)
      << out;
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

  m_run.WriteConfig("console 1\ndebug 1\n");
  out = Run({});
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

// Where systemd runs, install and remove also drive systemctl. The test
// makes such a machine for the program alone: in a mount namespace of its
// own, /run/systemd/system exists, the system's unit folder is a folder of
// the test's, and "systemctl" is a script that records its calls and plays a
// service that takes two polls to stop. Needs the right to make a mount
// namespace (root); skipped otherwise.
TEST(InstallWithSystemd, InstallEnablesAndRemoveStopsDisablesAndReloads) {
  if (system("unshare -m --propagation private true >/dev/null 2>&1") != 0 || !fs::is_directory("/etc/systemd/system"))
    GTEST_SKIP() << "no mount namespace for a systemd of the test's own";
  CControllerRun run;
  run.WriteConfig("console 1\ndebug 1\n");
  const fs::path root = run.Root(), units = root / "units", bin = root / "bin";
  fs::create_directories(units);
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "systemctl");
    script << "#!/bin/sh\n"
              "tr '\\0' ' ' < /proc/$PPID/cmdline >> '"
           << (root / "cmdline.txt").string()
           << "'\n"
              "echo \"$*\" >> '"
           << (root / "calls.txt").string()
           << "'\n"
              "state='"
           << (root / "stopping").string()
           << "'\n"
              "if [ \"$1\" = show ]; then\n"
              "  n=$(cat \"$state\" 2>/dev/null || echo 0)\n"
              "  if [ \"$n\" -gt 0 ]; then echo $((n - 1)) > \"$state\"; echo deactivating; else echo inactive; fi\n"
              "fi\n";
  }
  fs::permissions(bin / "systemctl", fs::perms::owner_all);

  auto command = [&](const std::string& args) {
    return "env -u CREDFLOW_UNIT_DIR -u NOTIFY_SOCKET -u INVOCATION_ID CREDFLOW_REGISTRY='" +
           (run.Module() / "registry.reg").string() + "' TEMP='" + (root / "temp").string() + "' PATH='" +
           bin.string() + "':\"$PATH\" '" + run.Executable().string() + "' " + args + " >> '" +
           (root / "out.txt").string() + "' 2>&1";
  };
  const std::string script = "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && mount --bind '" +
                             units.string() + "' /etc/systemd/system && " + command("-install auto svcuser secret") +
                             " && ls /etc/systemd/system > '" + (root / "listed.txt").string() + "' && echo 3 > '" +
                             (root / "stopping").string() + "' && " + command("-remove");
  std::ofstream(root / "namespace.sh") << script << "\n";
  ASSERT_EQ(system(("unshare -m --propagation private sh '" + (root / "namespace.sh").string() + "'").c_str()), 0)
      << CControllerRun::ReadText(root / "out.txt");

  const std::string out = CControllerRun::ReadText(root / "out.txt");
  EXPECT_EQ(CControllerRun::ReadText(root / "listed.txt"), std::string(kUnit) + "\n");
  EXPECT_EQ(CControllerRun::ReadText(root / "calls.txt"),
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
  EXPECT_FALSE(fs::exists(units / kUnit));
  EXPECT_EQ(out.find("secret"), std::string::npos);
  // While the install ran, the process list showed its command line without
  // the password.
  const std::string cmdline = CControllerRun::ReadText(root / "cmdline.txt");
  EXPECT_NE(cmdline.find("-install auto svcuser "), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("secret"), std::string::npos) << cmdline;
}

}  // namespace
