// Helper processes seen from the caller: answers, helpers that end, hang or
// answer too much, and the start of a new helper after one ended.
#include "platform/HelperProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Text.h"

namespace fs = std::filesystem;

namespace {

using Result = CHelperProcess::Result;

class HelperProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("credflow-helper-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // A helper written in Perl: body runs for each request in $b, with the
  // socket as $s.
  CString Helper(const std::string& name, const std::string& body) const {
    fs::path p = m_dir / name;
    std::ofstream(p) << "#!" << CREDFLOW_PERL_PATH << "\n"
                     << "open(my $s, '+<&=', 0) or die;\n"
                     << "while (sysread($s, my $b, 65536)) { " << body << " }\n";
    fs::permissions(p, fs::perms::owner_all);
    return FromUtf8(p.string());
  }

  static Result Call(CHelperProcess& helper, const std::string& request, std::string& reply, size_t nMaxReply = 100,
                     DWORD dwTimeoutMs = 5000) {
    std::vector<BYTE> bytes;
    Result r = helper.Call(reinterpret_cast<const BYTE*>(request.data()), request.size(), bytes, nMaxReply,
                           dwTimeoutMs);
    reply.assign(bytes.begin(), bytes.end());
    return r;
  }

  fs::path m_dir;
};

TEST_F(HelperProcessTest, FailuresCostTheRequestAndNothingIsLeftRunning) {
  struct Case {
    const char* name;
    std::string body;
    DWORD timeoutMs;
    Result expected;
  } cases[] = {
      {"dies", "kill 'KILL', $$;", 5000, Result::kEnded},
      {"quits", "exit 0;", 5000, Result::kEnded},
      {"hangs", "sleep 60;", 300, Result::kTimedOut},
      {"talks-too-much", "syswrite($s, 'x' x 101);", 5000, Result::kEnded},
  };
  for (const Case& c : cases) {
    CHelperProcess helper(Helper(c.name, c.body));
    std::string reply;
    EXPECT_EQ(Call(helper, "request", reply, 100, c.timeoutMs), c.expected) << c.name;
    EXPECT_TRUE(reply.empty()) << c.name;
    EXPECT_EQ(helper.GetProcessId(), 0) << c.name;
  }
  CHelperProcess missing(FromUtf8((m_dir / "absent").string()));
  std::string reply;
  EXPECT_EQ(Call(missing, "request", reply), Result::kStartFailed);
}

TEST_F(HelperProcessTest, OneHelperServesRequestsUntilItEndsAndIsStartedAgain) {
  CHelperProcess helper(Helper("echo", "syswrite($s, \"re:$b\");"));
  std::string reply;
  ASSERT_EQ(Call(helper, "one", reply), Result::kOk);
  EXPECT_EQ(reply, "re:one");
  const int nFirst = helper.GetProcessId();
  ASSERT_GT(nFirst, 0);
  ASSERT_EQ(Call(helper, "two", reply), Result::kOk);
  EXPECT_EQ(reply, "re:two");
  EXPECT_EQ(helper.GetProcessId(), nFirst);

  // Killed between requests: the next request gets a new helper.
  ASSERT_EQ(kill(nFirst, SIGKILL), 0);
  usleep(50 * 1000);
  ASSERT_EQ(Call(helper, "three", reply), Result::kOk);
  EXPECT_EQ(reply, "re:three");
  EXPECT_NE(helper.GetProcessId(), nFirst);

  helper.Stop();
  EXPECT_EQ(helper.GetProcessId(), 0);
  EXPECT_EQ(kill(nFirst, 0), -1);
}

TEST_F(HelperProcessTest, HelperSideRefusesWhatIsNoRequestSocket) {
  // Run by hand, with a terminal or a file as its input.
  EXPECT_EQ(ServeHelperRequests(16, [](const BYTE*, size_t, std::vector<BYTE>&) { return true; }), 2);
}

}  // namespace
