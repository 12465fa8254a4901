// The command line picks the process's mode and the install's details.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/Console.h"
#include "platform/Error.h"
#include "platform/Module.h"
#include "platform/Text.h"
#include "service/ServiceWrapper.h"

namespace {

// Gives the abstract wrapper a concrete type. Run stays empty because the tests here call the
// parser, the status record and the control handlers directly and never start the service.
class CTestService : public CServiceWrapper {
 public:
  CTestService() : CServiceWrapper(u"KOR CredFlow Controller", u"Display", u"Description", u"Notice") {}
  void Run() override {}
};

using Mode = CServiceWrapper::Mode;

// One command line and the full state expected after parsing it. An empty user stands for no
// account given.
struct CommandLineCase {
  const char16_t* line;
  Mode mode;
  DWORD startType;
  const char16_t* user;
  // Only the presence of a password is compared, not its text.
  bool password;
  bool console;
};

// Traced example: in "-install a b c -debug", "a" is not "auto", so the start is on demand; "b" is
// the user and "c" the password. Parsing resumes at "-debug", which sets the console flag while
// the mode stays install.
const CommandLineCase kCases[] = {
    {u"ctl", Mode::kService, SERVICE_DEMAND_START, u"", false, false},
    {u"  ctl   -?  ", Mode::kUsage, SERVICE_DEMAND_START, u"", false, false},
    {u"ctl /h", Mode::kUsage, SERVICE_DEMAND_START, u"", false, false},
    {u"ctl /DEBUG", Mode::kConsole, SERVICE_DEMAND_START, u"", false, true},
    {u"ctl -Debug extra words", Mode::kConsole, SERVICE_DEMAND_START, u"", false, true},
    // Remove outranks console mode; help outranks everything.
    {u"ctl -debug -remove", Mode::kRemove, SERVICE_DEMAND_START, u"", false, true},
    {u"ctl -? -install auto", Mode::kUsage, SERVICE_AUTO_START, u"", false, false},
    {u"ctl -install -remove -?", Mode::kInstall, SERVICE_DEMAND_START, u"-?", false, false},
    // "-install auto" alone: automatic start, local system account.
    {u"ctl -install auto", Mode::kInstall, SERVICE_AUTO_START, u"", false, false},
    {u"ctl -install AUTO svcuser secret", Mode::kInstall, SERVICE_AUTO_START, u"svcuser", true, false},
    {u"ctl -install manual svcuser secret", Mode::kInstall, SERVICE_DEMAND_START, u"svcuser", true, false},
    // The three words after "-install" are consumed, options or not.
    {u"ctl -install -remove", Mode::kInstall, SERVICE_DEMAND_START, u"", false, false},
    {u"ctl -install x -debug -remove", Mode::kInstall, SERVICE_DEMAND_START, u"-debug", true, false},
    {u"ctl -install a b c -debug", Mode::kInstall, SERVICE_DEMAND_START, u"b", true, true},
    // Blanks separate words; a tab is part of one, quotes are not special.
    {u"ctl \"-debug\"", Mode::kService, SERVICE_DEMAND_START, u"", false, false},
    {u"ctl -remove\t-debug", Mode::kService, SERVICE_DEMAND_START, u"", false, false},
    {u"ctl install remove debug", Mode::kService, SERVICE_DEMAND_START, u"", false, false},
    {u"ctl -unknown /remove", Mode::kRemove, SERVICE_DEMAND_START, u"", false, false},
};

TEST(CommandLine, ChoosesModeAndInstallDetails) {
  // One object parses every row, so each parse has to clear what the last one set. The row after
  // "-install a b c -debug" expects no user, password or console flag.
  CTestService service;
  for (const auto& c : kCases) {
    SCOPED_TRACE(ToUtf8(CString(c.line)));
    service.ParseCommandLine(c.line);
    EXPECT_EQ(service.GetMode(), c.mode) << static_cast<int>(c.mode);
    EXPECT_EQ(service.GetStartType(), c.startType);
    EXPECT_TRUE(service.GetUserName() == c.user);
    EXPECT_EQ(static_cast<bool>(service.HasPassword()), c.password);
    EXPECT_EQ(static_cast<bool>(service.IsConsoleMode()), c.console);
  }
}

TEST(CommandLine, SplitsWordsAtBlanksOnly) {
  CTestService service;
  service.ParseCommandLine(u"  /opt/ctl    -install\tauto  u  ");
  // Leading, repeated and trailing blanks produce no empty words, which leaves the program path,
  // "-install\tauto" and "u". The assertion is fatal because the next lines index the list.
  ASSERT_EQ(service.GetArguments().size(), 3u);
  EXPECT_TRUE(service.GetArguments()[1] == u"-install\tauto");
  EXPECT_TRUE(service.GetArguments()[2] == u"u");
}

TEST(ServiceStatus, CheckPointsCountPendingReportsAndAcceptNoControlWhileStarting) {
  CTestService service;
  // Without "-debug" the wrapper is in service mode, so SetStatus attempts a real report and
  // returns false here.
  service.ParseCommandLine(u"ctl");
  // Outside the dispatcher every report fails, but the record is kept.
  struct Step {
    DWORD state;
    DWORD checkPoint;
    DWORD accepted;
  };
  // The order matters, as one counter runs through all the steps. Start pending takes 1, paused 2,
  // stop pending 3 and the second start pending 4; running and stopped report 0 but do not reset
  // the count.
  const Step steps[] = {
      {SERVICE_START_PENDING, 1, 0}, {SERVICE_RUNNING, 0, 7}, {SERVICE_PAUSED, 2, 7},        {SERVICE_RUNNING, 0, 7},
      {SERVICE_STOP_PENDING, 3, 7},  {SERVICE_STOPPED, 0, 7}, {SERVICE_START_PENDING, 4, 0},
  };
  for (const auto& s : steps) {
    EXPECT_FALSE(service.SetStatus(s.state, 1000, 0));
    SERVICE_STATUS st = service.GetStatus();
    EXPECT_EQ(st.dwCurrentState, s.state);
    EXPECT_EQ(st.dwCheckPoint, s.checkPoint) << s.state;
    EXPECT_EQ(st.dwControlsAccepted, s.accepted) << s.state;
    EXPECT_EQ(st.dwWaitHint, 1000u);
    EXPECT_EQ(st.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  }
}

TEST(ServiceStatus, ConsoleModeOnlyRecordsTheState) {
  CTestService service;
  service.ParseCommandLine(u"ctl -debug");
  // In console mode SetStatus succeeds without a dispatcher. The third argument comes back as the
  // exit code, and a pause takes no check point, unlike in service mode.
  EXPECT_TRUE(service.SetStatus(SERVICE_PAUSED, 5, 9));
  SERVICE_STATUS st = service.GetStatus();
  EXPECT_EQ(st.dwCurrentState, SERVICE_PAUSED);
  EXPECT_EQ(st.dwWin32ExitCode, 9u);
  EXPECT_EQ(st.dwCheckPoint, 0u);
}

TEST(ControlHandlers, CtrlCAndBreakStopOtherConsoleEventsAreLeftToTheSystem) {
  const struct {
    DWORD event;
    BOOL handled;
  } cases[] = {{CTRL_C_EVENT, TRUE}, {CTRL_BREAK_EVENT, TRUE}, {CTRL_CLOSE_EVENT, FALSE}, {6, FALSE}};
  for (const auto& c : cases) {
    // The static handler receives only the event, yet changes the state of the service alive at
    // that moment. A new object for each event keeps an earlier stop from carrying over.
    CTestService service;
    EXPECT_EQ(CServiceWrapper::ConsoleCtrlHandler(c.event), c.handled) << c.event;
    EXPECT_EQ(service.GetRunState(),
              c.handled ? CServiceWrapper::kRunStateStopping : CServiceWrapper::kRunStateConstructed);
  }
}

TEST(ControlHandlers, InterrogateReReportsTheCurrentStateAndUnknownCodesDoNothing) {
  CTestService service;
  service.ParseCommandLine(u"ctl");
  // The result is ignored, since the report fails outside the dispatcher. The paused state is
  // still recorded and takes a check point.
  service.SetStatus(SERVICE_PAUSED, 0, 0);
  const DWORD checkPoint = service.GetStatus().dwCheckPoint;
  CServiceWrapper::ServiceControlHandler(SERVICE_CONTROL_INTERROGATE);
  EXPECT_EQ(service.GetStatus().dwCurrentState, SERVICE_PAUSED);
  // Interrogate goes through the same counting as any report, so repeating the paused state uses
  // up one more check point.
  EXPECT_EQ(service.GetStatus().dwCheckPoint, checkPoint + 1);
  CServiceWrapper::ServiceControlHandler(SERVICE_CONTROL_CONTINUE);
  CServiceWrapper::ServiceControlHandler(SERVICE_CONTROL_INTERROGATE);
  EXPECT_EQ(service.GetStatus().dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(service.GetStatus().dwCheckPoint, 0u);
  // This has to come before the shutdown, which moves the run state on for good. The check below
  // also shows that interrogate and continue left the run state alone.
  CServiceWrapper::ServiceControlHandler(99);
  EXPECT_EQ(service.GetRunState(), CServiceWrapper::kRunStateConstructed);
  CServiceWrapper::ServiceControlHandler(SERVICE_CONTROL_SHUTDOWN);
  EXPECT_EQ(service.GetRunState(), CServiceWrapper::kRunStateStopping);
}

// The comparison is exact, so a trailing line break would fail it. A code without a system text
// yields "Error " and its decimal number.
TEST(SystemErrorText, DropsTheLineBreakAndNamesUnknownCodes) {
  EXPECT_TRUE(CServiceWrapper::FormatSystemError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) ==
              u"The service process could not connect to the service controller.");
  EXPECT_TRUE(CServiceWrapper::FormatSystemError(123456) == u"Error 123456");
}

}  // namespace

namespace {

// The kernel ends each argument with a NUL, which the binary read keeps. The file is opened anew
// on each call and describes the calling process, so the forked child sees its own arguments.
std::string RawCommandLine() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// An argument hidden from the command line is gone from what other
// processes read in /proc; the other arguments stay. Done in a child
// process, which has its own copy of the arguments.
TEST(CommandLine, HiddenArgumentIsGoneFromTheProcessList) {
  const std::string raw = RawCommandLine();
  const CStringArray args = GetCommandLineArguments();
  if (args.size() < 2) GTEST_SKIP() << "the test runs without arguments";
  // The search starts before the final NUL to find the one ahead of the last argument. For
  // "t\0ab\0", five bytes long, it starts at index 3 and finds index 1; the word is then two bytes
  // from index 2, "ab".
  const size_t last = raw.find_last_of('\0', raw.size() - 2);
  ASSERT_NE(last, std::string::npos);
  const std::string word = raw.substr(last + 1, raw.size() - last - 2);
  EXPECT_EQ(ToUtf8(args.back()), word);
  const std::string before = raw.substr(0, last + 1);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // No argument past the last, and never the program's path.
    bool ok = !HideCommandLineArgument(args.size()) && !HideCommandLineArgument(0);
    // The call stands left of "&& ok" so that the argument is hidden even if an earlier check
    // failed.
    ok = HideCommandLineArgument(args.size() - 1) && ok;
    const std::string now = RawCommandLine();
    ok = ok && now.find(word) == std::string::npos && now.compare(0, before.size(), before) == 0;
    // The child reports through its exit status and leaves by _exit, so it neither runs the
    // remaining tests nor flushes output buffers copied from the parent.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << word;
  // The child changed only its own copy of the memory, so the parent's command line must be
  // unchanged byte for byte.
  EXPECT_EQ(RawCommandLine(), raw);
}

}  // namespace
