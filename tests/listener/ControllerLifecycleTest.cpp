// The controller program's start, stop and load, as an administrator meets
// them: a second controller on a taken port, a console reader that goes
// away, a burst of idle clients.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/common/ControllerRun.h"
#include "tests/listener/ListenerTestUtil.h"

namespace {

using namespace std::chrono_literals;

const std::string kValidBody = "@USERNAME alice\n@SYSTEM CORP\n@PASSWORD Secr3t-Pa55\n@TIMESTAMP 2026-12-18 10:11:12\n";

// The sanitizers' allocators keep freed memory on purpose.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapGivesBack = false;
#else
constexpr bool kHeapGivesBack = true;
#endif

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A number of /proc/PID/status ("VmRSS", "Threads"); -1 when unreadable.
long StatusValue(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

Reply Exchange(UINT nPort) {
  RawClient c;
  if (!c.Connect(nPort) || !c.Send(MakeRequest(kValidBody, 0))) return Reply();
  return c.Receive();
}

TEST(ControllerLifecycle, SecondControllerFailsAtOnceWhileTheFirstInitialisesItsDatabase) {
  CControllerRun first;
  first.WriteConfig("console 1\n");
  std::ofstream(first.Module() / "Scripts" / "DefineDatabase.txt", std::ios::trunc)
      << "print \"database ready\\n\";\nsleep 6;\n";
  first.Start({"-debug"});
  const int nPort = first.WaitUntilListening();
  ASSERT_NE(nPort, 0) << first.OutputText();
  // It listens before its database script has ended.
  EXPECT_EQ(first.OutputText().find("@@ Initialising Database> Output"), std::string::npos) << first.OutputText();

  // A client that comes meanwhile waits in the backlog.
  RawClient early;
  ASSERT_TRUE(early.Connect(static_cast<UINT>(nPort)));
  ASSERT_TRUE(early.Send(MakeRequest(kValidBody, 0)));

  CControllerRun second;
  second.WriteConfig("console 1\nport " + std::to_string(nPort) + "\n");
  EXPECT_EQ(second.Run({"-debug"}), 1);
  EXPECT_NE(second.OutputText().find("WSAError : Socket Bind failure.\nWSAError : Error code = 10048\n"
                                     "WSAError : Error text = Address already in use.\n"),
            std::string::npos)
      << second.OutputText();
  EXPECT_EQ(first.OutputText().find("@@ Initialising Database> Output"), std::string::npos)
      << "the second controller took until the first had initialised";

  EXPECT_EQ(early.Receive().strText, "OK");
  const std::string out = first.OutputText();
  EXPECT_NE(out.find("[9999] database ready"), std::string::npos) << out;
  EXPECT_EQ(out.find("faliure"), std::string::npos) << out;
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(10s), 0);
}

TEST(ControllerLifecycle, ConsoleReaderThatGoesAwayLeavesTheControllerServing) {
  // credflow-controller -debug | head -1
  CControllerRun run;
  run.WriteConfig("append 1\nconsole 1\nlogfile 1\n");
  const int fd = run.StartPiped({"-debug"});
  ASSERT_GE(fd, 0);
  char ch = 0;
  while (read(fd, &ch, 1) == 1 && ch != '\n') {
  }
  close(fd);
  const int nPort = run.WaitUntilListening();
  ASSERT_NE(nPort, 0) << "signal " << run.TermSignal() << "\n" << run.OutputText();
  // Every connection writes lines to the console, which fail now.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Exchange(static_cast<UINT>(nPort)).strText, "OK") << i;
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(10s), 0) << "signal " << run.TermSignal();
  const std::string log = CControllerRun::ReadText(run.Module() / "KOR CredFlow Logfile.txt");
  EXPECT_EQ(Count(log, "the console echo is off"), 1u) << log;
  EXPECT_NE(log.find("[0003] Disconnection with : 127.0.0.1"), std::string::npos) << log;
}

TEST(ControllerLifecycle, BurstOfIdleClientsIsServedAroundAndItsMemoryReturns) {
  constexpr int kIdle = 1000;
  CControllerRun run;
  run.WriteConfig("append 1\nlogfile 1\n");
  // The idle clients stay until they close, however slowly a loaded machine
  // connects them.
  run.WriteSettings({"\"Settings m_nReceiveTimeout\"=dword:00000e10"});
  run.Start({"-debug"});
  const int nPort = run.WaitUntilListening();
  ASSERT_NE(nPort, 0) << run.OutputText();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Exchange(static_cast<UINT>(nPort)).strText, "OK");
  const long nBaseRss = StatusValue(run.Pid(), "VmRSS");
  const long nBaseThreads = StatusValue(run.Pid(), "Threads");

  std::vector<RawClient> idle(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    ASSERT_TRUE(idle[i].Connect(static_cast<UINT>(nPort))) << i;
    if (i % 250 == 249) {
      EXPECT_EQ(Exchange(static_cast<UINT>(nPort)).strText, "OK") << i;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // (A probe's thread may still have been counted in the base.)
  while (StatusValue(run.Pid(), "Threads") < nBaseThreads + kIdle - 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const long nPeakRss = StatusValue(run.Pid(), "VmRSS");
  EXPECT_EQ(Exchange(static_cast<UINT>(nPort)).strText, "OK");

  for (RawClient& c : idle) c.Close();
  deadline = std::chrono::steady_clock::now() + 30s;
  while (StatusValue(run.Pid(), "Threads") > nBaseThreads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(StatusValue(run.Pid(), "Threads"), nBaseThreads);
  // Within a pass or two of the server loop the memory of the burst is
  // given back; a quarter of it may stay.
  if (kHeapGivesBack) {
    const long nAllowed = (nPeakRss - nBaseRss) / 4;
    long nRss = nPeakRss;
    while (std::chrono::steady_clock::now() < deadline) {
      nRss = StatusValue(run.Pid(), "VmRSS");
      if (nRss - nBaseRss <= nAllowed) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_LE(nRss - nBaseRss, nAllowed) << "idle " << nBaseRss << " kB, peak " << nPeakRss << " kB, after " << nRss;
  }
  EXPECT_EQ(Exchange(static_cast<UINT>(nPort)).strText, "OK");
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(30s), 0);
}

}  // namespace

namespace {

// The processes whose command line mentions the text (a run's folder).
std::vector<pid_t> ProcessesMentioning(const std::string& text) {
  std::vector<pid_t> found;
  // Processes come and go while the folder is read: no step may throw.
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = CControllerRun::ReadText(e.path() / "cmdline");
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    if (cmdline.find(text) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

TEST(ControllerLifecycle, StopEndsAHungValidationScriptWithinTheWait) {
  CControllerRun run;
  run.WriteConfig("append 1\nlogfile 1\n");
  run.WriteSettings({"\"Settings m_bValidation\"=dword:00000001"});
  std::ofstream(run.Module() / "Scripts" / "Pwd_Validation.txt") << "sleep 600;\n";
  run.Start({"-debug"});
  const int nPort = run.WaitUntilListening();
  ASSERT_NE(nPort, 0) << run.OutputText();
  RawClient client;
  ASSERT_TRUE(client.Connect(static_cast<UINT>(nPort)));
  ASSERT_TRUE(client.Send(MakeRequest(kValidBody, PACKET_NEW_PASSWORD)));
  // The script's interpreter runs (its command line names the run's folder,
  // as the controller's own does, and those of the database initialisation,
  // which may still run while the controller listens).
  const std::string strRoot = run.Root().string();
  auto scriptProcesses = [&] {
    std::vector<pid_t> found = ProcessesMentioning(strRoot);
    std::erase(found, run.Pid());
    return found;
  };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (CControllerRun::ReadText(run.Module() / "KOR CredFlow Logfile.txt").find("@@ Initialising Database") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  while (scriptProcesses().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(scriptProcesses().empty()) << run.OutputText();

  const auto t0 = std::chrono::steady_clock::now();
  run.Signal(SIGINT);
  const int nExit = run.Wait(40s);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  std::this_thread::sleep_for(200ms);
  const std::vector<pid_t> left = ProcessesMentioning(strRoot);
  for (pid_t pid : left) kill(pid, SIGKILL);
  EXPECT_EQ(nExit, 0);
  // Ten one-second waits and the moment the ended runs get.
  EXPECT_LT(elapsed, 20s);
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the run left";
  const std::string log = CControllerRun::ReadText(run.Module() / "KOR CredFlow Logfile.txt");
  EXPECT_NE(log.find("Warn ..: 1 connection(s) still at work after 10 seconds; their script runs are ended"),
            std::string::npos)
      << log;
  // The connection ended with its run and wrote its block.
  EXPECT_NE(log.find("[0001] Disconnection with : 127.0.0.1"), std::string::npos) << log;
}

}  // namespace
