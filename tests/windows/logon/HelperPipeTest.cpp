// Helper processes on Windows, seen from the caller: answers, helpers that
// end, hang or answer too much, and a new helper after one ended.
#include <gtest/gtest.h>

#include <string>

#include "platform/HelperProcess.h"
#include "platform/Process.h"
#include "platform/Time.h"
#include "script/AppPaths.h"

namespace {

using Result = CHelperProcess::Result;

Result Call(CHelperProcess& helper, const std::string& request, std::string& reply, DWORD dwTimeoutMs = 10000) {
  std::vector<BYTE> bytes;
  const Result r =
      helper.Call(reinterpret_cast<const BYTE*>(request.data()), request.size(), bytes, 100, dwTimeoutMs);
  reply.assign(bytes.begin(), bytes.end());
  return r;
}

// Named without its extension, as the controller names its helper.
CString StandIn() { return GetAppPaths().GetModuleDirectory() + u"helper-stand-in"; }

TEST(HelperPipeTest, FailuresCostTheRequestAndNothingIsLeftRunning) {
  struct Case {
    const char* request;
    DWORD timeoutMs;
    Result expected;
  } cases[] = {
      {"quits", 10000, Result::kEnded},
      {"hangs", 300, Result::kTimedOut},
      {"talks-too-much", 10000, Result::kEnded},
  };
  for (const Case& c : cases) {
    CHelperProcess helper(StandIn());
    std::string reply;
    EXPECT_EQ(Call(helper, c.request, reply, c.timeoutMs), c.expected) << c.request;
    EXPECT_TRUE(reply.empty()) << c.request;
    EXPECT_EQ(helper.GetProcessId(), 0) << c.request;
  }
  CHelperProcess missing(GetAppPaths().GetModuleDirectory() + u"absent");
  std::string reply;
  EXPECT_EQ(Call(missing, "request", reply), Result::kStartFailed);
}

TEST(HelperPipeTest, OneHelperServesRequestsUntilItEndsAndIsStartedAgain) {
  CHelperProcess helper(StandIn());
  std::string reply;
  ASSERT_EQ(Call(helper, "one", reply), Result::kOk);
  EXPECT_EQ(reply, "re:one");
  const int nFirst = helper.GetProcessId();
  ASSERT_GT(nFirst, 0);
  ASSERT_EQ(Call(helper, "ends-after", reply), Result::kOk);
  EXPECT_EQ(helper.GetProcessId(), nFirst);

  // It ended between requests: the next request gets a new helper.
  for (int i = 0; i < 100 && IsProcessAlive(static_cast<DWORD>(nFirst)); ++i) Sleep(50);
  ASSERT_EQ(Call(helper, "three", reply), Result::kOk);
  EXPECT_EQ(reply, "re:three");
  EXPECT_NE(helper.GetProcessId(), nFirst);

  const DWORD dwSecond = static_cast<DWORD>(helper.GetProcessId());
  helper.Stop();
  EXPECT_EQ(helper.GetProcessId(), 0);
  EXPECT_FALSE(IsProcessAlive(dwSecond));
}

TEST(HelperPipeTest, HelperSideRefusesWhatIsNoHelperPipe) {
  // Run by hand, with a console, a file or nothing as its input.
  EXPECT_EQ(ServeHelperRequests(16, [](const BYTE*, size_t, std::vector<BYTE>&) { return true; }), 2);
}

}  // namespace
