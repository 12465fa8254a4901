// The controller in service mode, with this test playing systemd: it owns
// the notification socket the program reports its states to, and sends the
// controls as systemd would, as signals.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "tests/common/ControllerRun.h"

namespace {

using namespace std::chrono_literals;

// How soon a stopped service with nothing connected must have ended: well
// below the one-second waits for connection threads, which it must not take.
// Sanitizer builds end their processes slowly (leak checks, reports), so the
// bound only holds in the normal build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kStopLimit = 10s;
#else
constexpr auto kStopLimit = 1s;
#endif

// systemd's side of the notification socket: a datagram socket bound to a
// path, or to a name in the abstract namespace ("@...").
class CNotifySocket {
 public:
  explicit CNotifySocket(const std::string& name) : m_name(name) {
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), std::min(name.size(), sizeof addr.sun_path - 1));
    if (name[0] == '@') addr.sun_path[0] = '\0';
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~CNotifySocket() { close(m_fd); }
  bool IsBound() const { return m_bound; }

  // Collects messages until one holds the wanted line (TRUE), or the time
  // is up; *pSeen gets the messages seen, joined by "|".
  bool WaitFor(const std::string& line, std::string* pSeen, std::chrono::milliseconds limit = 30s) {
    std::string& seen = *pSeen;
    seen.clear();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::string msg(buf, static_cast<size_t>(n));
      seen += msg + "|";
      if (("\n" + msg).find("\n" + line + "\n") != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::string m_name;
  int m_fd = -1;
  bool m_bound = false;
};

// Sends one request (a packet of zeros, which the controller refuses with a
// reply) and returns the number of reply bytes received, -1 when it could
// not connect.
int AskOnce(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int got = -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::vector<char> packet(4132, 0);
    send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    got = 0;
    char buf[8192];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<int>(n);
  }
  close(fd);
  return got;
}

// A client that connects and sends nothing, holding its connection thread.
class CSilentClient {
 public:
  explicit CSilentClient(int port) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    m_bConnected = connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~CSilentClient() { close(m_fd); }
  bool IsConnected() const { return m_bConnected; }

 private:
  int m_fd = -1;
  bool m_bConnected = false;
};

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ServiceModeTest : public ::testing::TestWithParam<bool> {};

TEST_P(ServiceModeTest, ReportsStatesAndObeysTheControlSignals) {
  CControllerRun run;
  const bool abstract = GetParam();
  std::string name = abstract ? "@credflow-test-" + std::to_string(getpid()) + "-" + run.Root().filename().string()
                              : (run.Root() / "notify").string();
  CNotifySocket notify(name);
  ASSERT_TRUE(notify.IsBound()) << name;
  run.SetEnv("NOTIFY_SOCKET", name);
  run.Start({});

  std::string seen;
  EXPECT_TRUE(notify.WaitFor("READY=1", &seen)) << seen;
  EXPECT_NE(seen.find("STATUS=Start Pending\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("STATUS=Running\n"), std::string::npos) << seen;

  run.Signal(SIGUSR1);
  EXPECT_TRUE(notify.WaitFor("STATUS=Paused", &seen)) << seen;

  run.Signal(SIGHUP);  // interrogate: the current state again
  EXPECT_TRUE(notify.WaitFor("STATUS=Paused", &seen)) << seen;

  run.Signal(SIGUSR2);
  EXPECT_TRUE(notify.WaitFor("STATUS=Running", &seen)) << seen;

  // Nothing is connected: the program ends at once (kStopLimit).
  const auto stopped = std::chrono::steady_clock::now();
  run.Signal(SIGTERM);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", &seen)) << seen;
  EXPECT_TRUE(notify.WaitFor("STATUS=Stopped", &seen)) << seen;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(kStopLimit - (std::chrono::steady_clock::now() - stopped));
  EXPECT_EQ(run.Wait(std::max(left, 0ms)), 0) << "signal " << run.TermSignal() << "\n" << run.OutputText();
  EXPECT_EQ(run.OutputText().find("Error"), std::string::npos) << run.OutputText();
}

// Paused is only what the service reports: it still serves.
TEST(ServiceMode, PausedServiceStillAnswersRequests) {
  CControllerRun run;
  const std::string name = (run.Root() / "notify").string();
  CNotifySocket notify(name);
  ASSERT_TRUE(notify.IsBound()) << name;
  run.SetEnv("NOTIFY_SOCKET", name);
  run.Start({});
  std::string seen;
  ASSERT_TRUE(notify.WaitFor("READY=1", &seen)) << seen;
  const int port = run.ListeningPort();
  ASSERT_NE(port, 0);
  run.Signal(SIGUSR1);
  ASSERT_TRUE(notify.WaitFor("STATUS=Paused", &seen)) << seen;
  EXPECT_GT(AskOnce(port), 0);
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(20s), 0) << run.OutputText();
}

INSTANTIATE_TEST_SUITE_P(NotifySocket, ServiceModeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Abstract" : "Path"; });

// Started by systemd without a notification socket (Type=simple): the
// dispatcher runs, and SIGTERM still stops the service.
TEST(ServiceMode, RunsUnderAnInvocationIdAlone) {
  CControllerRun run;
  run.SetEnv("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
  run.WriteConfig("console 1\ndebug 1\n");
  run.Start({});
  // Without a socket the program's output tells when it runs.
  std::string out;
  ASSERT_TRUE(run.WaitForOutput("New state = Running", &out)) << out;
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(30s), 0) << run.OutputText();
  EXPECT_NE(run.OutputText().find("Password Synchronization\n"), std::string::npos) << run.OutputText();
  EXPECT_EQ(run.OutputText().find("Error"), std::string::npos) << run.OutputText();
}

// Started by systemd on a port another program holds: the service stops at
// once with exit code 1, which the unit's Restart=on-failure restarts, and
// says why on standard error (the journal).
TEST(ServiceMode, AStartOnATakenPortEndsWithExitCodeOneAndItsCause) {
  CControllerRun first;
  first.Start({"-debug"});
  const int nPort = first.WaitUntilListening();
  ASSERT_NE(nPort, 0) << first.OutputText();
  CControllerRun run;
  run.SetEnv("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
  run.WriteConfig("port " + std::to_string(nPort) + "\n");
  EXPECT_EQ(run.Run({}), 1) << run.OutputText();
  EXPECT_NE(run.OutputText().find("credflow-controller: cannot bind 0.0.0.0:" + std::to_string(nPort) +
                                  ": Address already in use (10048)\n"),
            std::string::npos)
      << run.OutputText();
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(30s), 0);
}

// Console mode: Ctrl+C (SIGINT) stops the program; the log shows every
// state it reported.
TEST(ConsoleMode, CtrlCStopsTheRunAndTheLogShowsItsStates) {
  CControllerRun run;
  run.WriteConfig("console 1\ndebug 1\n");
  run.Start({"-debug"});
  std::string out;
  ASSERT_TRUE(run.WaitForOutput("New state = Running", &out)) << out;
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(30s), 0) << run.OutputText();
  out = run.OutputText();
  // The same lines went to the log file.
  EXPECT_NE(run.LogText().find("New state = Stopped"), std::string::npos) << run.LogText();
  size_t pos = 0;
  for (const char* line : {"Starting as Console Application", "New state = Start Pending", "New state = Running",
                           "ServiceControlHandler(0)", "Stop()", "New state = Stop pending", "New state = Stopped"}) {
    size_t at = out.find(line, pos);
    EXPECT_NE(at, std::string::npos) << line << "\n" << out;
    if (at != std::string::npos) pos = at;
  }
}

}  // namespace

namespace {

// Connection threads that never end hold the stop for ten one-second waits,
// no longer; then the service reports stopped.
TEST(ConsoleMode, StopWaitsTenSecondsForConnectionsThatNeverEnd) {
  CControllerRun run;
  run.WriteConfig("console 1\ndebug 9\n");
  run.Start({"-debug"});
  std::string out;
  ASSERT_TRUE(run.WaitForOutput("New state = Running", &out)) << out;
  const int port = run.ListeningPort();
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<CSilentClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<CSilentClient>(port));
    ASSERT_TRUE(clients.back()->IsConnected());
  }
  for (int i = 0; i < 1200 && CountOf(out, "ProcessConnection()") < 3; ++i) {
    std::this_thread::sleep_for(25ms);
    out = run.OutputText();
  }
  ASSERT_EQ(CountOf(out, "ProcessConnection()"), 3u) << out;

  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(60s), 0) << run.OutputText();
  out = run.OutputText();
  size_t pos = 0;
  for (int pass = 0; pass < 10; ++pass) {
    size_t at = out.find("Sleep loop " + std::to_string(pass) + ", threads = 3\n", pos);
    ASSERT_NE(at, std::string::npos) << pass << "\n" << out;
    pos = at;
  }
  EXPECT_EQ(out.find("Sleep loop 10"), std::string::npos) << out;
  const size_t over = out.find("Sleep over, threads = 3\n", pos);
  ASSERT_NE(over, std::string::npos) << out;
  EXPECT_NE(out.find("New state = Stopped", over), std::string::npos) << out;
}

}  // namespace
