// The controller's log file as an administrator and another local user meet
// it: who may read it, where it refuses to go, and its rotation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "tests/common/ControllerRun.h"
#include "tests/listener/ListenerTestUtil.h"

namespace {

using namespace std::chrono_literals;

const char* kLogName = "KOR CredFlow Logfile.txt";

// Starts the controller on the console, waits until it listens; the port.
int StartListening(CControllerRun& run) {
  run.Start({"-debug"});
  return run.WaitUntilListening();
}

void Stop(CControllerRun& run) {
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(10s), 0) << run.OutputText();
}

TEST(LogFileProgram, IsReadableByItsOwnerAndGroupOnlyAndALinkAtItsNameIsNotFollowed) {
  {
    CControllerRun run;
    run.WriteConfig("append 1\n");
    ASSERT_NE(StartListening(run), 0) << run.OutputText();
    Stop(run);
    struct stat st {};
    ASSERT_EQ(stat((run.Module() / kLogName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_uid, geteuid());
  }
  // A link planted at the log's name: the file it names is left alone, and
  // the log goes to the console.
  CControllerRun run;
  run.WriteConfig("append 1\n");
  const fs::path victim = run.Root() / "victim.txt";
  std::ofstream(victim) << "precious\n";
  fs::create_symlink(victim, run.Module() / kLogName);
  ASSERT_NE(StartListening(run), 0) << run.OutputText();
  Stop(run);
  EXPECT_EQ(CControllerRun::ReadText(victim), "precious\n");
  EXPECT_NE(run.OutputText().find("Environment Variables"), std::string::npos) << run.OutputText();
}

// "Settings LogfileFolder" naming a folder others could plant a file in is
// refused with a line on the console, and the log goes to the console; a
// shared folder with the sticky bit (as /tmp) is fine.
TEST(LogFileProgram, AFolderOthersCouldTamperWithIsRefusedOnTheConsole) {
  struct Case {
    const char* name;
    mode_t mode;
    bool bLink;
    const char* reason;  // nullptr: the folder is used
  };
  const Case cases[] = {
      {"shared", 0777, false, "others may write in it"},
      {"group", 0770, false, "others may write in it"},
      {"linked", 0755, true, "it is a symbolic link"},
      {"sticky", 01777, false, nullptr},
  };
  for (const Case& c : cases) {
    CControllerRun run;
    run.WriteConfig("append 1\n");
    const fs::path real = run.Root() / (std::string(c.name) + "-real");
    fs::create_directories(real);
    ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
    fs::path named = real;
    if (c.bLink) {
      named = run.Root() / c.name;
      fs::create_symlink(real, named);
    }
    run.WriteSettings({"\"Settings LogfileFolder\"=\"" + named.string() + "\""});
    ASSERT_NE(StartListening(run), 0) << run.OutputText();
    Stop(run);
    const std::string out = run.OutputText();
    if (!c.reason) {
      EXPECT_TRUE(fs::exists(real / kLogName)) << c.name << "\n" << out;
      EXPECT_EQ(out.find("is not used"), std::string::npos) << out;
      continue;
    }
    EXPECT_NE(out.find("Error .: The log folder " + named.string() + "/ is not used: " + c.reason +
                       ". The log goes to the console only.\n"),
              std::string::npos)
        << c.name << "\n" << out;
    EXPECT_NE(out.find("Environment Variables"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(real / kLogName)) << c.name;
    EXPECT_FALSE(fs::exists(run.Module() / kLogName)) << c.name;
  }
}

// The install tree's rotation, carried out by logrotate (or, without it, the
// rename it does): the controller goes on in a new file at its next line,
// without a signal.
TEST(LogFileProgram, RotationNeedsNoSignal) {
  CControllerRun run;
  run.WriteConfig("append 1\n");
  const UINT nPort = static_cast<UINT>(StartListening(run));
  ASSERT_NE(nPort, 0u) << run.OutputText();
  const fs::path log = run.Module() / kLogName;
  // The database script runs after the listener is up and its block comes
  // last: the rotation is made once it is in, so that no start-up line
  // re-creates the file behind the test's back.
  for (int i = 0; i < 3000 && CControllerRun::ReadText(log).find("@@ Initialising Database") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(20ms);
  }

  std::string conf = CControllerRun::ReadText(fs::path(CREDFLOW_MODULE_DIR) / "credflow-controller.logrotate");
  ASSERT_NE(conf.find("/KOR CredFlow Logfile*.txt\" {"), std::string::npos) << conf;
  conf = std::regex_replace(conf, std::regex("\"[^\"\n]*/KOR CredFlow Logfile"),
                            "\"" + run.Module().string() + "/KOR CredFlow Logfile");
  std::ofstream(run.Root() / "logrotate.conf") << conf;
  if (system("command -v logrotate >/dev/null 2>&1") == 0) {
    const std::string cmd = "logrotate -f -s '" + (run.Root() / "logrotate.state").string() + "' '" +
                            (run.Root() / "logrotate.conf").string() + "' 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  } else {
    fs::rename(log, log.string() + ".1");
  }
  ASSERT_TRUE(fs::exists(log.string() + ".1"));
  EXPECT_FALSE(fs::exists(log));
  std::this_thread::sleep_for(50ms);  // past the coarse clock's tick

  PacketBytes wrongMagic = MakeRequest("@USERNAME a\n@SYSTEM b\n", 0);
  wrongMagic[8] = 0;
  // The rename is noticed at a line after it; on a loaded machine the first
  // request's lines may still reach the renamed file, so a few are sent.
  std::string text;
  for (int i = 0; i < 20 && text.find("Message header is invalid") == std::string::npos; ++i) {
    RawClient raw;
    ASSERT_TRUE(raw.Connect(nPort));
    ASSERT_TRUE(raw.Send(wrongMagic));
    EXPECT_TRUE(raw.Receive().bReceived);
    for (int j = 0; j < 20 && text.find("Message header is invalid") == std::string::npos; ++j) {
      std::this_thread::sleep_for(20ms);
      text = CControllerRun::ReadText(log);
    }
  }
  Stop(run);
  EXPECT_NE(text.find("Message header is invalid"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const std::string old = CControllerRun::ReadText(log.string() + ".1");
  EXPECT_NE(old.find("Environment Variables"), std::string::npos);
  EXPECT_EQ(old.find("Message header is invalid"), std::string::npos);
}

}  // namespace
