/*
 * Runs small Perl scripts through CScriptRunner and checks what comes back: the captured streams,
 * the names and permissions of the run's files, the dumps, the masking of secrets and the reasons
 * given for failed runs. A test builds a runner from titles, script lines, dump flags, secrets and
 * a log, calls Run with a tag, then reads the runner's members. PATH, COMSPEC, TEMP and the
 * working directory are shared by the whole process, so tests that change them put them back for
 * the tests that follow. The last tests run the site's own scripts the same way.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "log/LogFile.h"
#include "platform/File.h"
#include "platform/Text.h"
#include "script/ScriptRunner.h"
#include "support/PerlValue.h"
#include "support/TextFile.h"
#include "tests/common/Settings.h"
#include "tests/script/ScriptTestEnv.h"

using namespace scripttest;

namespace {

// GoogleTest owns the environment from here on and sets it up before the first test, so it must
// not be deleted by this code.
auto* const g_environment = ::testing::AddGlobalTestEnvironment(new CEnvironment);

// The run number in a run's file name: KOR-<tag>-<run>-CredFlow-...
DWORD RunNumberOf(const CString& strPath) {
  // Skips the six characters of "KOR-0-" and lets stoul stop at the next dash:
  // KOR-0-12-CredFlow-DOS-Script.bat gives 12. This holds for tags of one character; a longer tag
  // would shift the number.
  CString name = strPath.Mid(strPath.ReverseFind(u'/') + 1);
  return static_cast<DWORD>(std::stoul(ToUtf8(name.Mid(6))));
}

bool Contains(const CStringArray& lines, const CString& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// The main log captures, so that its lines can be checked; a private log
// takes the runner's dumps.
class ScriptRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GetMainLog().StartCapture(FALSE);
    m_dumps.MakePrivate(1);
    m_dumps.StartCapture(TRUE);
  }
  void TearDown() override {
    GetMainLog().StartCapture(FALSE);
    // This runs after each test of the fixture, whether its run succeeded or not, so a test that
    // puts files of its own beside the run files has to see them gone by its end.
    EXPECT_TRUE(RunFiles().empty()) << "a run left files behind";
  }
  // Every line a dump wrote.
  const CStringArray& Dumped() const { return m_dumps.GetDetail(); }

  CLogFile m_dumps;
};

TEST_F(ScriptRunnerTest, RunsPerlAndReturnsItsStreamsAndTheBatchs) {
  CScriptRunner runner(u"Processing", u"Test",
                       {u"print \"one\\n\";", u"print STDERR \"warned\\n\";", u"print \"two\";"}, TRUE, TRUE, {},
                       &m_dumps);
  // Failed runs return 1 as well in the tests below, so the return value does not tell success
  // from failure; m_bRunFailed does.
  EXPECT_EQ(runner.Run(0), 1);
  EXPECT_EQ(runner.m_astrPerlOutput, (CStringArray{u"one", u"two"}));
  EXPECT_EQ(runner.m_astrPerlErrors, (CStringArray{u"warned"}));
  EXPECT_TRUE(runner.m_astrDosErrors.empty());
  // The batch's own output: its echoes and the current folder of "CD".
  EXPECT_TRUE(Contains(runner.m_astrDosOutput,
                       u"TARVOX DOS Command file to run the PERL script \"" + runner.m_strScriptFile + u"\""));
  EXPECT_TRUE(Contains(runner.m_astrDosOutput, runner.m_strWorkDir));
  EXPECT_EQ(runner.m_astrDosOutput.back(), u"Finished");

  // The file set: KOR-0-<run>-CredFlow- in the private working directory.
  EXPECT_EQ(runner.m_strWorkDir, WorkDir());
  EXPECT_TRUE(IsPrivateDirectory(runner.m_strWorkDir));
  // The number is read from one file name, and all six names then have to carry it, which ties the
  // files to a single run.
  DWORD n = RunNumberOf(runner.m_strBatchFile);
  CString strPrefix = FormatText(u"%s/KOR-0-%u-CredFlow-", WorkDir(), n);
  EXPECT_EQ(runner.m_strBatchFile, strPrefix + u"DOS-Script.bat");
  EXPECT_EQ(runner.m_strDosOutputFile, strPrefix + u"DOS-Output.txt");
  EXPECT_EQ(runner.m_strDosErrorFile, strPrefix + u"DOS-Errors.txt");
  EXPECT_EQ(runner.m_strScriptFile, strPrefix + u"PERL-Script.pl");
  EXPECT_EQ(runner.m_strPerlOutputFile, strPrefix + u"PERL-Output.txt");
  EXPECT_EQ(runner.m_strPerlErrorFile, strPrefix + u"PERL-Errors.txt");

  // The batch: 21 lines, the command echoed in quotes and then run; the
  // working directory holds a blank, so every path is quoted.
  ASSERT_EQ(runner.m_astrBatch.size(), 21u);
  CString strCommand = FormatText(u"TarvoxPerl  \"%s\" 1> \"%s\" 2> \"%s\"", runner.m_strScriptFile,
                                  runner.m_strPerlOutputFile, runner.m_strPerlErrorFile);
  EXPECT_EQ(runner.m_astrBatch[0], u"ECHO OFF");
  // SET with an empty value removes the variable, so Perl does not pick up module folders from the
  // environment of the calling process.
  EXPECT_EQ(runner.m_astrBatch[14], u"SET PERL5LIB=");
  // The whole command stands in quotes here so that ECHO prints its 1> and 2> as text instead of
  // obeying them; the next batch line is the same command without the outer quotes.
  EXPECT_EQ(runner.m_astrBatch[17], u"ECHO \"" + strCommand + u"\"");
  EXPECT_EQ(runner.m_astrBatch[18], strCommand);
  EXPECT_EQ(runner.m_astrBatch[20], u"ECHO Finished");
  EXPECT_TRUE(Contains(runner.m_astrDosOutput, u"\"" + strCommand + u"\""));

  // Dumps in order, into the given log only.
  const CString titles[] = {u"{BOF} >> Processing - Test> DOS Commands", u"{BOF} >> Processing - Test> PERL Script",
                            u"{BOF} << Processing - Test> DOS Errors",   u"{BOF} << Processing - Test> DOS Output",
                            u"{BOF} << Processing - Test> PERL Errors",  u"{BOF} << Processing - Test> PERL Output"};
  size_t at = 0;
  for (const CString& t : titles) {
    // Each search begins where the previous title was found, so the loop checks the order of the
    // dumps and not just their presence.
    auto it = std::find(Dumped().begin() + static_cast<long>(at), Dumped().end(), t);
    ASSERT_NE(it, Dumped().end()) << ToUtf8(t);
    at = static_cast<size_t>(it - Dumped().begin());
  }
  // Dumped lines are indented by two blanks, which the expected texts here and in the secrets test
  // include.
  EXPECT_TRUE(Contains(Dumped(), u"  print STDERR \"warned\\n\";"));
  EXPECT_TRUE(GetMainLog().GetDetail().empty());
  EXPECT_TRUE(GetMainLog().GetSummary().empty());
}

TEST_F(ScriptRunnerTest, RunNumbersRiseAndDumpsAreOptional) {
  CScriptRunner first(u"Initialising Database", u"", {u"print \"a\\n\";"}, FALSE, FALSE, {}, &m_dumps);
  CScriptRunner second(u"Initialising Database", u"", {u"print \"b\\n\";"}, FALSE, FALSE, {});
  first.Run(0);
  // The argument of Run becomes the tag in the file names, hence KOR-7- below. The run numbers
  // count on across runners whatever the tag, so the second run has the first one's number plus
  // one.
  second.Run(7);
  EXPECT_EQ(first.m_astrPerlOutput, (CStringArray{u"a"}));
  EXPECT_EQ(second.m_astrPerlOutput, (CStringArray{u"b"}));
  DWORD n = RunNumberOf(first.m_strBatchFile);
  EXPECT_EQ(second.m_strBatchFile, FormatText(u"%s/KOR-7-%u-CredFlow-DOS-Script.bat", WorkDir(), n + 1));
  EXPECT_TRUE(Dumped().empty());
}

TEST_F(ScriptRunnerTest, SecretsAreCollectedOnceAndNeverDumped) {
  CPerlValue password(u"pa$s\"w0rd");
  // The password stands in the script in its escaped form, so that Perl reads back the plain value
  // and prints it. The script names its own secret twice through the {{** marker and once with no
  // text, which must add one entry and no empty one.
  CStringArray astrScript = {
      FormatText(u"my $input_password  = \"%s\";", password.GetEscaped()),
      u"print \"{{** S3cr3t-Key\\n\";",
      u"print \"{{** S3cr3t-Key\\n\";",
      u"print \"{{** \\n\";",
      u"print \"key \\\"S3cr3t-Key\\\" and 'S3cr3t-Key'\\n\";",
      u"print \"Password ..: $input_password\\n\";",
      u"print \"bare $input_password here\\n\";",
      u"print STDERR \"failed for \\\"$input_password\\\"\\n\";",
  };
  CScriptRunner runner(u"Processing", u"Pwd Validation", astrScript, TRUE, TRUE,
                       {password.m_strValue, password.GetEscaped()}, &m_dumps);
  runner.Run(0);
  // Secrets given to the constructor come first, in their order, followed by those found in the
  // output.
  EXPECT_EQ(runner.m_astrSecrets, (CStringArray{password.m_strValue, password.GetEscaped(), u"S3cr3t-Key"}));
  // The captured lists stay as printed.
  ASSERT_EQ(runner.m_astrPerlOutput.size(), 6u);
  EXPECT_EQ(runner.m_astrPerlOutput[0], u"{{** S3cr3t-Key");
  EXPECT_EQ(runner.m_astrPerlOutput[4], u"Password ..: pa$s\"w0rd");

  EXPECT_TRUE(Contains(Dumped(), u"  {{** ########"));
  EXPECT_TRUE(Contains(Dumped(), u"  key \"########\" and '########'"));
  EXPECT_TRUE(Contains(Dumped(), u"  Password ..: ########"));
  EXPECT_TRUE(Contains(Dumped(), u"  bare ######## here"));
  EXPECT_TRUE(Contains(Dumped(), u"  failed for \"########\""));
  EXPECT_TRUE(Contains(Dumped(), u"  my $input_password  = \"########\";"));
  for (const CString& line : Dumped()) {
    EXPECT_EQ(line.Find(u"S3cr3t"), -1) << ToUtf8(line);
    // Looks for the tail of the password as well as the whole, because masking a part of it would
    // leave w0rd behind.
    EXPECT_EQ(line.Find(u"w0rd"), -1) << ToUtf8(line);
  }
}

// Matches that overlap are hidden by one mask: in aaaaa, the secret aa fits at four places that
// together cover the word. With b and abc as secrets, abc is hidden whole whatever their order. A
// mask can also form a secret again: #xx becomes ########x, whose last two characters are #x once
// more, which gives 7 + 8 = 15 signs. Where this would go on and on, as with x# after a row of x,
// the whole line gives way to one mask.
TEST(ScriptRunnerMasking, MasksAsTheDumpsNeed) {
  struct {
    const char16_t* name;
    CStringArray secrets;
    CString line;
    CString masked;
  } cases[] = {
      {u"empty list: nothing, not even the marker", {}, u"{{** abc \"abc\"", u"{{** abc \"abc\""},
      {u"marker line, whatever follows", {u"x"}, u"{{** anything at all", u"{{** ########"},
      {u"double quotes", {u"pw"}, u"a = \"pw\";", u"a = \"########\";"},
      {u"single quotes", {u"pw"}, u"a = 'pw';", u"a = '########';"},
      {u"after the label", {u"pw"}, u"Password ..: pw", u"Password ..: ########"},
      {u"bare", {u"pw"}, u"the pw is out", u"the ######## is out"},
      {u"case matters", {u"pw"}, u"\"PW\"", u"\"PW\""},
      {u"overlapping occurrences hidden as one", {u"aa"}, u"aaaaa aa", u"######## ########"},
      {u"a secret inside a longer one, either order", {u"b", u"abc"}, u"abc b", u"######## ########"},
      {u"the escaped form whole, not its tail", {u"$x", u"\\$x"}, u"p = \"\\$x\";", u"p = \"########\";"},
      {u"an empty password between quotes", {u""}, u"a = \"\"; b = ''; ..: x", u"a = \"########\"; b = '########'; ..: x"},
      {u"no mask formed again across its edge", {u"#x"}, u"#xx", u"###############"},
      {u"formed again and again: the line is hidden whole", {u"x#"}, u"a xxxxxx#", u"########"},
      {u"a secret of # only leaves a mask as it is", {u"##"}, u"..: ########", u"..: ########"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(CString(c.name)));
    CStringArray lines{c.line};
    // An empty list switches masking off altogether, marker lines included, unlike MaskLines,
    // which still masks those. An empty secret is different again: it hides empty quotes and
    // nothing else.
    CScriptRunner::MaskSecrets(lines, c.secrets);
    EXPECT_EQ(lines[0], c.masked);
  }
}

TEST_F(ScriptRunnerTest, MissingInterpreterIsReportedAmongTheErrors) {
  ::setenv("PATH", "/usr/bin:/bin", 1);
  CScriptRunner runner(u"Processing", u"Test", {u"print \"never\\n\";"}, FALSE, FALSE, {});
  int rc = runner.Run(0);
  ::setenv("PATH", PathWithPerl().c_str(), 1);
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(runner.m_bRunFailed);
  EXPECT_TRUE(runner.m_astrPerlOutput.empty());
  // The complaint may come from either error stream, so both lists are joined before the search.
  CStringArray errors = runner.m_astrPerlErrors;
  errors.insert(errors.end(), runner.m_astrDosErrors.begin(), runner.m_astrDosErrors.end());
  EXPECT_TRUE(Contains(errors, u"'TarvoxPerl' is not recognized as an internal or external command,"));
  EXPECT_TRUE(Contains(errors, u"operable program or batch file."));
}

TEST_F(ScriptRunnerTest, FailedStartIsLoggedAndLeavesTheListsEmpty) {
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // replaces the value.
  std::string comspec = std::getenv("COMSPEC");
  ::setenv("COMSPEC", (Root() / "no-such-interpreter").c_str(), 1);
  CScriptRunner runner(u"Processing", u"Test", {u"print \"never\\n\";"}, TRUE, TRUE, {}, &m_dumps);
  runner.Run(0);
  ::setenv("COMSPEC", comspec.c_str(), 1);
  EXPECT_TRUE(runner.m_bRunFailed);
  EXPECT_TRUE(runner.m_astrDosErrors.empty());
  EXPECT_TRUE(runner.m_astrDosOutput.empty());
  EXPECT_TRUE(runner.m_astrPerlErrors.empty());
  EXPECT_TRUE(runner.m_astrPerlOutput.empty());
  const CStringArray& log = GetMainLog().GetSummary();
  auto it = std::find(log.begin(), log.end(), CString(u"Error .: Create Process (Run PERL)"));
  ASSERT_NE(it, log.end());
  // The two entries after the one found are read below, so they have to exist.
  ASSERT_GE(log.end() - it, 3);
  EXPECT_EQ(it[1], FormatText(u"Error .: \"%s\" 1> \"%s\" 2> \"%s\"", runner.m_strBatchFile, runner.m_strDosOutputFile,
                              runner.m_strDosErrorFile));
  EXPECT_EQ(it[2], u"Error .: The system cannot find the file specified. ");
}

// A program standing in for Perl, first on PATH for one run.
class CStubPerl {
 public:
  explicit CStubPerl(const std::string& strBody) {
    fs::create_directories(Root() / "stub bin");
    // The stub is a shell script under Perl's name. It needs the execute permission set below, as
    // the search on PATH finds executables only, and the new PATH leaves out the folder of the
    // real Perl.
    std::ofstream(Root() / "stub bin" / "TarvoxPerl") << "#!/bin/sh\n" << strBody << "\n";
    fs::permissions(Root() / "stub bin" / "TarvoxPerl", fs::perms::owner_all);
    ::setenv("PATH", ((Root() / "stub bin").string() + ":/usr/bin:/bin").c_str(), 1);
  }
  // Puts the real Perl back on PATH. The stub file itself may stay, since its folder is no longer
  // searched.
  ~CStubPerl() { ::setenv("PATH", PathWithPerl().c_str(), 1); }
};

TEST_F(ScriptRunnerTest, ARunThatCouldNotBeCarriedOutIsReportedAsFailed) {
  struct {
    const char* name;
    const char* stub;  // a program in place of Perl, or none
    CStringArray script;
    bool failed;
    // The expected m_strRunFailure, or null where the text is not compared. In the table, 137 is
    // 128 plus signal 9, the shell convention for a killed program, and 255 is Perl's code for a
    // script that does not compile.
    const char16_t* reason;
  } cases[] = {
      {"interpreter exits at once", "exit 1", {u"print \"{{SE no\\n\";"}, true,
       u"The script run ended with exit code 1 before the script gave any output"},
      {"interpreter killed", "kill -9 $$", {u"print \"x\\n\";"}, true,
       u"The script run ended with exit code 137 before the script gave any output"},
      {"script does not compile", nullptr, {u"this is not perl ("}, true,
       u"The script run ended with exit code 255 before the script gave any output"},
      {"script dies before it answers", nullptr, {u"die \"broken\\n\";"}, true, nullptr},
      // The script ran: what its silence or its exit code means is the
      // caller's to judge.
      {"silent script", nullptr, {u"1;"}, false, nullptr},
      {"errors only", nullptr, {u"print STDERR \"warned\\n\";"}, false, nullptr},
      {"answers, then exits 3", nullptr, {u"print \"{{SI done\\n\"; exit 3;"}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GetMainLog().StartCapture(FALSE);
    // Has to exist before Run and until the end of the loop body, as its destructor restores PATH.
    // Cases without a stub use the real Perl.
    std::unique_ptr<CStubPerl> stub(c.stub ? new CStubPerl(c.stub) : nullptr);
    CScriptRunner runner(u"Processing", u"Test", c.script, FALSE, FALSE, {}, &m_dumps);
    // The capture starts afresh for each case; a failure logged by an earlier case would otherwise
    // be found by the search below.
    m_dumps.StartCapture(FALSE);
    EXPECT_EQ(runner.Run(0), 1);
    EXPECT_EQ(runner.m_bRunFailed != 0, c.failed);
    if (c.reason) {
      EXPECT_EQ(runner.m_strRunFailure, CString(c.reason));
    }
    // Said in the run's own log, with the reason.
    const CStringArray& log = m_dumps.GetSummary();
    auto it = std::find(log.begin(), log.end(), CString(u"Error .: Run PERL failed (Processing - Test)"));
    EXPECT_EQ(it != log.end(), c.failed);
    if (c.failed && it != log.end()) {
      ASSERT_NE(it + 1, log.end());
      EXPECT_EQ(it[1], u"Error .: " + runner.m_strRunFailure);
    }
  }
}

TEST_F(ScriptRunnerTest, DescriptorsShortFailTheRunInsteadOfRunningNothing) {
#ifdef __SANITIZE_ADDRESS__
  // The undefined-behaviour checker opens a pipe for each object it checks.
  GTEST_SKIP() << "needs descriptors the sanitizer build takes for itself";
#endif
  CScriptRunner runner(u"Processing", u"Test", {u"print \"ran\\n\";"}, FALSE, FALSE, {}, &m_dumps);
  // Every descriptor taken, below a limit lowered for the test.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  // Lowers the soft limit to 64 at most, so that the loop below needs few descriptors to use them
  // all up. The hard limit stays, which allows the old value to be set again.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  // Duplicates standard input until dup fails, which leaves no free number below the limit for the
  // run to open its files with.
  for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);

  runner.Run(0);

  // The descriptors and the limit are given back before the checks, because a report of a failed
  // check or the fixture's clean-up may need to open files itself.
  for (int h : held) ::close(h);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(runner.m_bRunFailed);
  // The 38 characters are the fixed part of the reason; the system's own explanation follows and
  // is not compared.
  EXPECT_EQ(runner.m_strRunFailure.Left(38), u"The batch file could not be written - ") << ToUtf8(runner.m_strRunFailure);
  EXPECT_TRUE(runner.m_astrPerlOutput.empty());
}

// True once the process has gone (or is only waiting to be collected by
// whoever inherited it).
bool HasGone(pid_t pid) {
  // 500 rounds of 20 milliseconds give the process about ten seconds to go.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The stat file cannot be read once the process is gone, so the text is empty. Until it has
    // been collected, its state letter Z follows the bracket that closes the program name, as in
    // "123 (perl) Z 1".
    if (text.empty() || text.find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(ScriptRunnerTest, AHungRunIsEndedAtItsTimeLimitOrByTerminateAll) {
  const fs::path pidFile = Root() / "perl.pid";
  // Setting $| makes Perl write at once. Without it "started" would still be in its buffer when
  // the process is killed and would be missing from the output. The script also leaves its process
  // number in a file, which tells the test that Perl is running and which process has to be gone
  // afterwards.
  const CStringArray script = {
      u"$| = 1;",
      FormatText(u"open(my $f, '>', '%s') or die; print $f $$; close($f);", FromUtf8(pidFile.string())),
      u"print \"started\\n\";",
      u"sleep 600;",
      u"print \"never\\n\";",
  };
  struct {
    const char* name;
    DWORD dwLimit;  // "Settings m_nScriptTimeout"; 0: the default
    bool bTerminateAll;
    const char16_t* reason;
  } cases[] = {
      {"time limit", 1, false, u"The script run reached its time limit of 1 seconds and was ended"},
      {"stop", 0, true, u"The script run was ended by the controller's stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A number left by the previous case would make the stopper act too early and the check below
    // look at the wrong process.
    fs::remove(pidFile);
    SetSetting(CControllerSettings::kScriptTimeout, c.dwLimit);
    GetMainLog().StartCapture(FALSE);
    CScriptRunner runner(u"Processing", u"Test", script, FALSE, FALSE, {});
    std::atomic<bool> done{false};
    std::thread stopper([&] {
      // Once Perl runs, and until the run has ended.
      if (!c.bTerminateAll) return;
      while (!done && ReadAll(pidFile).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      while (!done) {
        CScriptRunner::TerminateAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    runner.Run(0);
    // Has to be set before the join: the stopper loops until it sees it. Its waiting loop tests
    // the flag too, so a run that ends without writing a process number does not leave the thread
    // hanging.
    done = true;
    stopper.join();
    EXPECT_TRUE(runner.m_bRunFailed);
    EXPECT_EQ(runner.m_strRunFailure, CString(c.reason));
    // Output written before the run was ended is kept, although the run counts as failed.
    EXPECT_EQ(runner.m_astrPerlOutput, (CStringArray{u"started"}));
    // The run's whole process group is gone, Perl included.
    std::string pid = ReadAll(pidFile);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(HasGone(std::stoi(pid)));
    const CStringArray& log = GetMainLog().GetSummary();
    auto it = std::find(log.begin(), log.end(), CString(u"Error .: Run PERL failed (Processing - Test)"));
    ASSERT_NE(it, log.end());
    EXPECT_EQ(it[1], u"Error .: " + CString(c.reason));
  }
  // Back to 0, the default limit, for the tests that follow.
  SetSetting(CControllerSettings::kScriptTimeout, 0);
}

TEST_F(ScriptRunnerTest, ConcurrentRunsKeepTheirFilesApart) {
  constexpr int kThreads = 32;
  constexpr int kRuns = 20;
  std::vector<std::vector<DWORD>> numbers(kThreads);
  std::atomic<int> mixed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it. The outer vector has its full
    // size already and each thread adds to its own element, so no lock is needed; the shared
    // counter is atomic.
    threads.emplace_back([t, &numbers, &mixed] {
      for (int r = 0; r < kRuns; ++r) {
        CString token = FormatText(u"thread %d run %d", t, r);
        CScriptRunner runner(u"Processing", u"Load",
                             {FormatText(u"print \"%s\\n\"; print STDERR \"%s\\n\";", token, token)}, FALSE, FALSE, {});
        runner.Run(0);
        // The token names thread and run, so a line from another run in either list shows that two
        // runs shared a file.
        if (runner.m_astrPerlOutput != CStringArray{token} || runner.m_astrPerlErrors != CStringArray{token}) ++mixed;
        numbers[static_cast<size_t>(t)].push_back(RunNumberOf(runner.m_strBatchFile));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mixed.load(), 0);
  std::set<DWORD> distinct;
  for (const auto& v : numbers) distinct.insert(v.begin(), v.end());
  // The set drops duplicates, so 32 * 20 = 640 entries mean that no run number was given out
  // twice.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kRuns));
}

TEST_F(ScriptRunnerTest, RunFilesArePrivateWhileTheRunLasts) {
  // The script looks at its own file and its output file while it runs.
  CScriptRunner runner(
      u"Processing", u"Test",
      {u"my @s = stat($0); printf \"%o\\n\", $s[2] & 0777;", u"my @d = stat('.'); printf \"%o\\n\", $d[2] & 0777;",
       u"opendir(my $h, '.'); print scalar(grep { /^KOR-/ } readdir($h)), \"\\n\";"},
      FALSE, FALSE, {});
  runner.Run(0);
  // 600 is the mode of the script file and 700 that of the folder: the owner alone has access. The
  // 6 counts the complete file set, batch, script and four stream files, all present while Perl
  // runs. It also shows that the run's current folder is its working directory.
  EXPECT_EQ(runner.m_astrPerlOutput, (CStringArray{u"600", u"700", u"6"}));
}

TEST_F(ScriptRunnerTest, AWorkingDirectoryOthersCanEnterIsNotUsed) {
  std::string dir = ToUtf8(WorkDir());
  // 0755 lets other users enter and list the folder, which is enough for the runner to turn it
  // down.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  CScriptRunner first(u"Processing", u"Test", {u"print \"x\\n\";"}, FALSE, FALSE, {});
  first.Run(0);
  CScriptRunner second(u"Processing", u"Test", {u"print \"y\\n\";"}, FALSE, FALSE, {});
  second.Run(0);
  ::chmod(dir.c_str(), 0700);
  EXPECT_EQ(first.m_astrPerlOutput, (CStringArray{u"x"}));
  EXPECT_EQ(second.m_astrPerlOutput, (CStringArray{u"y"}));
  EXPECT_NE(first.m_strWorkDir, WorkDir());
  // The second run reuses the folder the first one switched to instead of making another.
  EXPECT_EQ(first.m_strWorkDir, second.m_strWorkDir);
  EXPECT_TRUE(IsPrivateDirectory(first.m_strWorkDir));
  // Both runners still exist at this point, so their files are removed by the end of the run and
  // not with the object.
  EXPECT_TRUE(ListFiles(first.m_strWorkDir, u"KOR-").empty());
  // Said once, however many runs use the other folder.
  int notices = 0;
  for (const CString& line : GetMainLog().GetSummary()) notices += line.Left(9) == u"Warn ..: " ? 1 : 0;
  EXPECT_LE(notices, 1);

  // A link in its place is refused as well.
  CScriptRunner third(u"Processing", u"Test", {u"print \"z\\n\";"}, FALSE, FALSE, {});
  fs::path link = Root() / "elsewhere";
  fs::create_directory(link);
  ::chmod(link.c_str(), 0700);
  // The link's target has mode 0700 like a proper working directory, so the link itself is the one
  // thing left to refuse. The real folder is moved aside meanwhile; removing dir afterwards
  // deletes the link and not its target.
  fs::rename(dir, Root() / "real");
  fs::create_directory_symlink(link, dir);
  third.Run(0);
  fs::remove(dir);
  fs::rename(Root() / "real", dir);
  EXPECT_EQ(third.m_astrPerlOutput, (CStringArray{u"z"}));
  EXPECT_NE(third.m_strWorkDir, WorkDir());
  // Nothing may have been written through the link, not even for a short time during the run, as
  // far as leftovers can show it.
  EXPECT_TRUE(fs::is_empty(link));
}

TEST_F(ScriptRunnerTest, WithoutAnyPrivateFolderEveryRunFailsWithItsReason) {
  // The working folder and the folder used in its place both open to others,
  // and no new folder can be made below TEMP.
  std::string dir = ToUtf8(WorkDir());
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // This run still succeeds. It shows which folder is used in place of the first, so that this one
  // can be opened to others as well.
  CScriptRunner first(u"Processing", u"Test", {u"print \"x\\n\";"}, FALSE, FALSE, {});
  first.Run(0);
  ASSERT_FALSE(first.m_bRunFailed);
  ASSERT_NE(first.m_strWorkDir, WorkDir());
  const std::string fallback = ToUtf8(first.m_strWorkDir);
  ASSERT_EQ(::chmod(fallback.c_str(), 0755), 0);
  const std::string temp = std::getenv("TEMP");
  // TEMP is pointed at a plain file, below which no folder can be created.
  std::ofstream(Root() / "not a folder") << "";
  ::setenv("TEMP", (Root() / "not a folder").c_str(), 1);

  // The second round shows that a later run fails with the full reason in its own log too, and not
  // only the first one to meet the problem.
  for (int i = 0; i < 2; ++i) {
    CLogFile log;
    log.MakePrivate(101 + i);
    log.StartCapture(FALSE);
    CScriptRunner runner(u"Processing", u"Pwd Validation", {u"print \"y\\n\";"}, FALSE, FALSE, {}, &log);
    runner.Run(0);
    EXPECT_TRUE(runner.m_bRunFailed);
    EXPECT_TRUE(runner.m_astrPerlOutput.empty());
    const CString strReason = u"No private working directory for Perl runs below " + FromUtf8(Root().string()) +
                              u"/not a folder - ";
    EXPECT_EQ(runner.m_strRunFailure.Left(strReason.GetLength()), strReason) << ToUtf8(runner.m_strRunFailure);
    // The log holds these two lines and nothing else: the run's title and name, then the reason
    // that m_strRunFailure carries.
    EXPECT_EQ(log.GetSummary(), (CStringArray{u"Error .: Run PERL failed (Processing - Pwd Validation)",
                                              u"Error .: " + runner.m_strRunFailure}));
  }
  ::setenv("TEMP", temp.c_str(), 1);
  ::chmod(dir.c_str(), 0700);
  // The folder was opened to others above, so it is removed; the usual working directory has its
  // mode back and serves the next runs.
  fs::remove_all(fallback);
  fs::remove(Root() / "not a folder");
}

TEST_F(ScriptRunnerTest, LeftoversOfACrashedRunAreDeleted) {
  for (const char* name : {"KOR-0-5-CredFlow-PERL-Script.pl", "KOR-0-5-CredFlow-DOS-Output.txt"}) {
    std::ofstream(fs::path(ToUtf8(WorkDir())) / name) << "left";
  }
  // A file without the KOR- name pattern has to survive the deletion.
  std::ofstream(fs::path(ToUtf8(WorkDir())) / "other.txt") << "keep";
  CScriptRunner::DeleteLeftoverFiles();
  EXPECT_TRUE(RunFiles().empty());
  EXPECT_TRUE(fs::exists(fs::path(ToUtf8(WorkDir())) / "other.txt"));
  fs::remove(fs::path(ToUtf8(WorkDir())) / "other.txt");
}

TEST_F(ScriptRunnerTest, SiteScriptsRunUnderTheRealPerl) {
  CTextFile file(SiteScript("DefineDatabase.txt"));
  CStringArray lines;
  file.ReadLines(lines);
  ASSERT_EQ(file.m_bOK, 1);
  CScriptRunner runner(u"Initialising Database", u"", lines, FALSE, FALSE, {});
  runner.Run(0);
  EXPECT_TRUE(runner.m_astrPerlErrors.empty());
  ASSERT_FALSE(runner.m_astrPerlOutput.empty());
  EXPECT_EQ(runner.m_astrPerlOutput.back(), u"Database definition finished");
}

}  // namespace

namespace {

// The site's validation script behind the input block the controller puts
// in front of it: the first "{{SE " line is the reason sent to the user.
CString Validate(const CString& strUser, const CString& strPassword, CStringArray* pOutput = nullptr) {
  CTextFile file(SiteScript("Pwd_Validation.txt"));
  CStringArray lines;
  file.ReadLines(lines);
  EXPECT_EQ(file.m_bOK, 1);
  // Values and names belong together by position, so the two lists have to keep the same order and
  // length, which the loop below takes to be seven.
  const CString values[] = {u"SYSTEM", strUser, strPassword, u"1700000000", u"HOST", u"hostuser", u"2"};
  const char16_t* names[] = {u"system   ", u"username ", u"password ", u"timestamp",
                             u"hostname ", u"hostuser ", u"hosttype "};
  CStringArray script = {u"#", u"#   Input Values.", u"#"};
  for (size_t i = 0; i < 7; ++i) {
    // The value is placed between double quotes in the script, where Perl would otherwise act on
    // $, @, quotes and backslashes.
    CPerlValue value(values[i]);
    script.push_back(FormatText(u"my $input_%s = \"%s\";", names[i], value.GetEscaped()));
  }
  script.push_back(CString());
  script.insert(script.end(), lines.begin(), lines.end());
  CScriptRunner runner(u"Processing", u"Pwd Validation", script, FALSE, FALSE, {});
  runner.Run(0);
  EXPECT_TRUE(runner.m_astrPerlErrors.empty())
      << ToUtf8(runner.m_astrPerlErrors.empty() ? CString() : runner.m_astrPerlErrors[0]);
  if (pOutput) *pOutput = runner.m_astrPerlOutput;
  for (const CString& line : runner.m_astrPerlOutput) {
    // Cuts off the five characters of "{{SE " and returns the first reason found; an empty result
    // means that the password was accepted.
    if (line.Left(5) == u"{{SE ") return line.Mid(5);
  }
  return CString();
}

TEST(SiteValidationScript, EnforcesThePolicyWithReasonsAUserCanActOn) {
  struct {
    const char16_t* user;
    const char16_t* password;
    const char16_t* reason;  // empty: accepted
  } cases[] = {
      {u"DOM\\alice", u"Tr0ub4dor&3", u""},
      {u"alice", u"correct Horse 7", u""},
      {u"DOM\\alice", u"Ab1!", u"The new password must be at least 8 characters long."},
      {u"DOM\\alice", u"abcdefghij",
       u"The new password must contain characters from at least 3 of these groups: "
       u"lower-case letters, upper-case letters, digits, other characters."},
      {u"DOM\\alice", u"abcdefgh12",
       u"The new password must contain characters from at least 3 of these groups: "
       u"lower-case letters, upper-case letters, digits, other characters."},
      {u"DOM\\bob", u"xBOB1234!", u"The new password must not contain the user name."},
      {u"bob@example.org", u"My-bob-99", u"The new password must not contain the user name."},
      // Characters with a meaning in Perl reach the script as they are.
      {u"carol", u"pa\"$@\\w0RD", u""},
      {u"carol", u"$x@y\\z\"", u"The new password must be at least 8 characters long."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(CString(c.password)));
    CStringArray output;
    EXPECT_EQ(Validate(c.user, c.password, &output), CString(c.reason));
    for (const CString& line : output) EXPECT_EQ(line.Find(c.password), -1) << "the password was printed";
  }
}

}  // namespace
