// Installing and removing the service as an administrator would, with the
// units going to a folder of the test's own (CREDFLOW_UNIT_DIR).
#include <gtest/gtest.h>

#include "tests/service/ProgramRun.h"

namespace {

const char* kUnit = "kor-credflow-controller.service";

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_units = m_run.Root() / "units";
    fs::create_directories(m_units);
    m_run.SetEnv("CREDFLOW_UNIT_DIR", m_units.string());
  }
  std::string Unit() const { return CProgramRun::ReadText(m_units / kUnit); }
  // Runs the program and returns what it printed.
  std::string Run(const std::vector<std::string>& args) {
    EXPECT_EQ(m_run.Run(args), 0);
    return m_run.OutputText();
  }

  CProgramRun m_run;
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
  EXPECT_NE(unit.find("\n[Install]\nWantedBy=multi-user.target\n"), std::string::npos);

  // The password is in no file the program wrote (unit, log, registry) and
  // not in its output.
  EXPECT_NE(out.find("Password     = ########"), std::string::npos) << out;
  EXPECT_EQ(m_run.AllFilesText().find("secret"), std::string::npos);

  if (system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
    std::string cmd = "systemd-analyze verify '" + (m_units / kUnit).string() + "' >'" +
                      (m_run.Root() / "verify.txt").string() + "' 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << CProgramRun::ReadText(m_run.Root() / "verify.txt");
  }

  out = Run({"-remove"});
  EXPECT_NE(out.find("Removed."), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(m_units / kUnit));
}

TEST_F(InstallTest, DemandInstallForTheLocalSystemAccountHasNoUserAndNoInstallSection) {
  Run({"-install"});
  std::string unit = Unit();
  EXPECT_EQ(unit.find("User="), std::string::npos) << unit;
  EXPECT_EQ(unit.find("[Install]"), std::string::npos) << unit;
  EXPECT_NE(m_run.OutputText().find("Start mode .....: Manual\n"), std::string::npos);
}

TEST_F(InstallTest, FailuresAreReportedWithTheSystemWording) {
  struct Case {
    std::vector<std::string> args;
    std::string block;
  };
  const std::string kOpenError = "Error Opening The Service Control Manager\n"
                                 "=========================================\n";
  const Case cases[] = {
      {{"-remove"}, kOpenError + "Status code ...: 1060\n"
                                 "Status text ...: The specified service does not exist as an installed service.\n\n"},
      {{"-install", "auto"}, ""},
      {{"-install", "auto"}, "Error Creating Service\n======================\nStatus code ...: 1073\n"
                             "Status text ...: The specified service already exists.\n\n"},
      {{"-remove"}, ""},
      // An account a unit cannot hold is refused, not written.
      {{"-install", "auto", "evil\nExecStartPre=/bin/sh", "pw"}, "Status code ...: 1057\n"},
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

  out = Run({});
  EXPECT_NE(out.find("Error starting Service Control Dispatcher\n"
                     "=========================================\n"
                     "Status code ...: 1063\n"
                     "Status text ...: The service process could not connect to the service controller.\n\n"),
            std::string::npos)
      << out;
}

}  // namespace
