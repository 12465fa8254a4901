// The client's durable queue: requests kept sealed on the disk until a
// controller answered them, in order, across restarts and kills.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "client/ClientQueue.h"
#include "tests/client/FakeController.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/RefusingPort.h"

namespace {

namespace fs = std::filesystem;

constexpr int kQueued = 40;

std::string UserName(int i) { return "queued" + std::to_string(i); }

CNotifyRequest Request(const std::string& user) {
  CNotifyRequest r;
  r.strUserName = FromUtf8(user);
  r.strSystem = u"CORP";
  r.strPassword = u"Queued-Secret-99";
  r.strHostName = u"DC01";
  r.dwFlags = PACKET_FORWARD;
  return r;
}

CControllerClient ClientOf(int nPort) {
  CControllerAddress c;
  c.strHost = u"127.0.0.1";
  c.wPort = static_cast<WORD>(nPort);
  CClientTransport t;
  t.dwConnectMs = 1000;
  t.dwExchangeMs = 2000;
  return CControllerClient({c}, t);
}

class ClientQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "credflow-queue-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    m_dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  CString QueuePath() const { return FromUtf8((m_dir / "queue.jrn").string()); }
  CString KeyPath() const { return FromUtf8((m_dir / "queue.key").string()); }

  fs::path m_dir;
};

TEST_F(ClientQueueTest, KeepsRequestsSealedUntilAControllerAnswersThemInOrder) {
  {
    CClientQueue queue(QueuePath(), KeyPath());
    CString strReport, strError;
    ASSERT_TRUE(queue.Open(strReport, strError)) << ToUtf8(strError);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.Add(Request(UserName(i)), nullptr, strError)) << ToUtf8(strError);
    // Nobody answers: everything stays.
    CRefusingPort down;
    CControllerClient none = ClientOf(down.Port());
    EXPECT_EQ(queue.Drain(none, nullptr, strError), 0u);
    EXPECT_EQ(queue.GetCount(), 3u);
  }
  struct stat st {};
  ASSERT_EQ(stat((m_dir / "queue.jrn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFileText(m_dir / "queue.jrn").find("Queued-Secret-99"), std::string::npos);
  EXPECT_EQ(ReadFileText(m_dir / "queue.jrn").find("queued1"), std::string::npos);

  CAnsweringController controller;
  {
    CClientQueue queue(QueuePath(), KeyPath());
    CString strReport, strError;
    ASSERT_TRUE(queue.Open(strReport, strError)) << ToUtf8(strError);
    EXPECT_TRUE(strReport.IsEmpty()) << ToUtf8(strReport);
    ASSERT_EQ(queue.GetCount(), 3u);
    CControllerClient client = ClientOf(controller.Port());
    std::vector<std::string> reported;
    EXPECT_EQ(queue.Drain(client,
                          [&](std::uint64_t, const CNotifyRequest& r, NotifyOutcome outcome, const CString&) {
                            EXPECT_EQ(outcome, NotifyOutcome::kAccepted);
                            reported.push_back(ToUtf8(r.strUserName));
                          },
                          strError),
              3u);
    EXPECT_EQ(reported, (std::vector<std::string>{"queued0", "queued1", "queued2"}));
  }
  {
    CClientQueue queue(QueuePath(), KeyPath());
    CString strReport, strError;
    ASSERT_TRUE(queue.Open(strReport, strError));
    EXPECT_EQ(queue.GetCount(), 0u);
    ASSERT_TRUE(queue.Add(Request("kept"), nullptr, strError));
  }
  // The same file under another key does not open as a queue: its
  // requests are not handed out.
  CClientQueue other(QueuePath(), FromUtf8((m_dir / "other.key").string()));
  CString strReport, strError;
  other.Open(strReport, strError);
  EXPECT_EQ(other.GetCount(), 0u);
}

// The child's part of the kill test: run as a program of its own.
TEST(ClientQueueChild, AddsAndDrains) {
  const char* pszDir = std::getenv("CREDFLOW_QUEUE_DIR");
  if (!pszDir) GTEST_SKIP() << "run by ClientQueueTest.SurvivesSigkillAtEveryStep";
  const fs::path dir = pszDir;
  CClientQueue queue(FromUtf8((dir / "queue.jrn").string()), FromUtf8((dir / "queue.key").string()));
  CString strReport, strError;
  ASSERT_TRUE(queue.Open(strReport, strError)) << ToUtf8(strError);
  if (std::getenv("CREDFLOW_QUEUE_ADD")) {
    // The queue holds the requests of the adds it acknowledged, in order.
    for (int i = static_cast<int>(queue.GetCount()); i < kQueued; ++i)
      ASSERT_TRUE(queue.Add(Request(UserName(i)), nullptr, strError)) << ToUtf8(strError);
  }
  if (const char* pszPort = std::getenv("CREDFLOW_QUEUE_PORT")) {
    CControllerClient client = ClientOf(std::atoi(pszPort));
    queue.Drain(client, nullptr, strError);
    ASSERT_EQ(queue.GetCount(), 0u) << ToUtf8(strError);
  }
}

TEST_F(ClientQueueTest, SurvivesSigkillAtEveryStep) {
  CAnsweringController controller;
  auto run = [&](bool bAdd, int nKillAfterMs) {
    std::map<std::string, std::string> env = {{"CREDFLOW_QUEUE_DIR", m_dir.string()}};
    if (bAdd) env["CREDFLOW_QUEUE_ADD"] = "1";
    else env["CREDFLOW_QUEUE_PORT"] = std::to_string(controller.Port());
    pid_t pid = SpawnChild({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ClientQueueChild.*"},
                           ChildEnvironment(env, {}), (m_dir / "child.txt").string(), true);
    if (nKillAfterMs < 0) return WaitChild(pid, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(nKillAfterMs));
    KillChild(pid);
    return -1;
  };
  // Adding, killed at times spread over the adds; then to its end.
  for (int ms = 2; ms <= 30; ms += 2) run(true, ms);
  ASSERT_EQ(run(true, -1), 0) << ReadFileText(m_dir / "child.txt");
  // Draining, killed the same way; then to its end.
  int nKills = 0;
  for (int ms = 2; ms <= 30; ms += 2, ++nKills) run(false, ms);
  ASSERT_EQ(run(false, -1), 0) << ReadFileText(m_dir / "child.txt");

  // Every request reached the controller; one was sent again only where a
  // kill came after the controller answered and before the removal was
  // recorded: right after its first answer, at most once a kill.
  const auto answered = controller.Answered();
  std::set<std::string> seen;
  int nAgain = 0;
  for (size_t i = 0; i < answered.size(); ++i) {
    const std::string& user = answered[i];
    if (seen.insert(user).second) continue;
    ++nAgain;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(answered[i - 1], user) << user << " sent again after others were answered";
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kQueued));
  for (int i = 0; i < kQueued; ++i) EXPECT_EQ(seen.count(UserName(i)), 1u) << i;
  EXPECT_LE(nAgain, nKills);
}

}  // namespace
