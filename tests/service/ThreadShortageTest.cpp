// When the system gives the process no further thread, starting the server,
// the console handler or the dispatcher fails with a result; the process is
// not aborted. Each case runs in a fresh copy of this test program whose
// thread limit is used up.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "listener/ServerThread.h"
#include "platform/Console.h"
#include "platform/Error.h"
#include "platform/ServiceManager.h"
#include "tests/common/ChildProcess.h"

namespace {

constexpr const char* kCaseVariable = "CREDFLOW_THREAD_SHORTAGE_CASE";
constexpr int kExitPassed = 0;
constexpr int kExitFailed = 1;
constexpr int kExitNoLimit = 2;

BOOL IgnoreEvent(DWORD) { return TRUE; }
void NoServiceMain(DWORD, char16_t**) {}

// Uses up the thread limit of this process: as an ordinary user (the limit
// does not bind root), with room for no process or thread beyond those the
// user has. FALSE when a thread can still be started.
bool UseUpThreads() {
  if (getuid() == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return false;
  }
  const rlimit none{1, 1};
  if (setrlimit(RLIMIT_NPROC, &none) != 0) return false;
  try {
    std::thread([] {}).join();
    return false;
  } catch (const std::system_error&) {
    return true;
  }
}

int RunCase(const std::string& strCase) {
  if (strCase == "server") {
    CServerThread server(0);
    return server.StartServer() ? kExitFailed : kExitPassed;
  }
  if (strCase == "console") {
    if (SetConsoleCtrlHandler(&IgnoreEvent, TRUE)) return kExitFailed;
    return GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? kExitPassed : kExitFailed;
  }
  if (strCase == "dispatcher") {
    setenv("INVOCATION_ID", "0123456789abcdef", 1);
    unsetenv("NOTIFY_SOCKET");
    char16_t szName[] = u"KOR CredFlow Controller";
    const SERVICE_TABLE_ENTRYW table[] = {{szName, &NoServiceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) return kExitFailed;
    return GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? kExitPassed : kExitFailed;
  }
  return kExitFailed;
}

// The child side: runs only in the copies the test below starts.
TEST(ThreadShortageChild, Run) {
  const char* pszCase = std::getenv(kCaseVariable);
  if (!pszCase) GTEST_SKIP() << "runs in the copies started by ThreadShortage.FailuresAreResults";
  if (!UseUpThreads()) _exit(kExitNoLimit);
  _exit(RunCase(pszCase));
}

TEST(ThreadShortage, FailuresAreResults) {
  for (const char* pszCase : {"server", "console", "dispatcher"}) {
    SCOPED_TRACE(pszCase);
    // The copy's output is this test's own, so that its failures show.
    pid_t pid = SpawnChildOn({"/proc/self/exe", "--gtest_filter=ThreadShortageChild.Run"},
                             ChildEnvironment({{kCaseVariable, pszCase}}, {}), -1, 1, 2);
    ASSERT_GT(pid, 0);
    const int status = WaitChild(pid, std::chrono::seconds(60));
    if (status < 0) {
      KillChild(pid);
      FAIL() << "the case did not end";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == kExitNoLimit) GTEST_SKIP() << "the thread limit cannot be used up here";
    EXPECT_EQ(WEXITSTATUS(status), kExitPassed);
  }
}

}  // namespace
