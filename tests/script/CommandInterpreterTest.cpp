// The command interpreter: its line parser, and credflow-cmd run as the
// script runner runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "platform/CommandLine.h"
#include "platform/Error.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "tests/script/ScriptTestEnv.h"

using namespace scripttest;

namespace {

// Each case pairs a command line with the words, without their quotes, and the text left once the
// redirections are cut out. That text keeps quotes and blanks, so prog >>log 2>&1 leaves two
// trailing blanks, one from before each redirection. A caret makes the next character ordinary:
// a^>b is one word.
TEST(CommandLine, SplitsWordsAndRedirections) {
  struct {
    const char16_t* line;
    CStringArray words;
    CString text;
    // A copy of 0 means that the target names a file; for 2>&1 the target is empty and the copy is
    // 1, the stream to share. A digit is a stream number when it stands alone: a1> x and "2"> x
    // both redirect stream 1 and keep the digit in the word.
    std::vector<std::tuple<int, CString, int, bool>> redirections;  // stream, target, copy, append
  } cases[] = {
      {u"ECHO #", {u"ECHO", u"#"}, u"ECHO #", {}},
      {u"TarvoxPerl  \"/t/a b/x.pl\" 1> \"/t/a b/o.txt\" 2> /t/e.txt",
       {u"TarvoxPerl", u"/t/a b/x.pl"},
       u"TarvoxPerl  \"/t/a b/x.pl\"  ",
       {{1, u"/t/a b/o.txt", 0, false}, {2, u"/t/e.txt", 0, false}}},
      {u"ECHO \"TarvoxPerl  /x 1> /o 2> /e\"",
       {u"ECHO", u"TarvoxPerl  /x 1> /o 2> /e"},
       u"ECHO \"TarvoxPerl  /x 1> /o 2> /e\"",
       {}},
      // The runner's echo of a command with quoted paths: the redirections
      // stand inside the quotes, the paths outside.
      {u"ECHO \"P  \"/a b/x\" 1> \"/a b/o\"\"",
       {u"ECHO", u"P  /a", u"b/x 1> /a", u"b/o"},
       u"ECHO \"P  \"/a b/x\" 1> \"/a b/o\"\"",
       {}},
      {u"prog>out.txt", {u"prog"}, u"prog", {{1, u"out.txt", 0, false}}},
      {u"prog >>log 2>&1", {u"prog"}, u"prog  ", {{1, u"log", 0, true}, {2, u"", 1, false}}},
      {u"prog a1> x", {u"prog", u"a1"}, u"prog a1", {{1, u"x", 0, false}}},
      {u"prog \"2\"> x", {u"prog", u"2"}, u"prog \"2\"", {{1, u"x", 0, false}}},
      {u"ECHO a^>b", {u"ECHO", u"a>b"}, u"ECHO a>b", {}},
      {u"prog \"\" x", {u"prog", u"", u"x"}, u"prog \"\" x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(CString(c.line)));
    CCommandLine cmd;
    ASSERT_TRUE(ParseCommandLine(c.line, cmd));
    EXPECT_EQ(cmd.astrWords, c.words);
    EXPECT_EQ(cmd.strText, c.text);
    ASSERT_EQ(cmd.aRedirections.size(), c.redirections.size());
    for (size_t i = 0; i < c.redirections.size(); ++i) {
      EXPECT_EQ(cmd.aRedirections[i].nStream, std::get<0>(c.redirections[i]));
      EXPECT_EQ(cmd.aRedirections[i].strTarget, std::get<1>(c.redirections[i]));
      EXPECT_EQ(cmd.aRedirections[i].nDuplicate, std::get<2>(c.redirections[i]));
      EXPECT_EQ(cmd.aRedirections[i].bAppend, std::get<3>(c.redirections[i]));
    }
  }
}

TEST(CommandLine, RefusesWhatItCannotCarryOut) {
  for (const char16_t* line :
       {u"prog >", u"prog 2>", u"prog > \"unterminated", u"a | b", u"a & b", u"a < in", u"prog 2>&3", u"prog >&"}) {
    CCommandLine cmd;
    EXPECT_FALSE(ParseCommandLine(line, cmd)) << ToUtf8(CString(line));
  }
}

TEST(CommandLine, QuotesWhatNeedsIt) {
  EXPECT_EQ(QuoteForCommandLine(u"/tmp/x.pl"), u"/tmp/x.pl");
  EXPECT_EQ(QuoteForCommandLine(u"/tmp/a b/x.pl"), u"\"/tmp/a b/x.pl\"");
  EXPECT_EQ(QuoteForCommandLine(u"a&b"), u"\"a&b\"");
  EXPECT_EQ(QuoteForCommandLine(u""), u"\"\"");
  EXPECT_FALSE(CanQuoteForCommandLine(u"a\"b"));
}

// credflow-cmd started with "/C" and a command line, its streams in files.
class CommandInterpreterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The blank in the folder name means that paths built from it need quoting on a command line.
    m_dir = Root() / (std::string("cmd ") + info->name());
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  CString Path(const std::string& name) const { return FromUtf8((m_dir / name).string()); }
  void PutBatch(const std::string& text) const { std::ofstream(m_dir / "t.bat", std::ios::binary) << text; }
  // Runs the command line; standard output and error go to out.txt, err.txt.
  DWORD Run(const CString& strLine) {
    // These redirections belong to the interpreter process itself, so a line that redirects its
    // own streams leaves both files empty. The process starts in m_dir, where relative names
    // resolve until a CD.
    CProcess process;
    process.RedirectToFile(1, Path("out.txt"));
    process.RedirectToFile(2, Path("err.txt"));
    EXPECT_TRUE(process.Create(CREDFLOW_MODULE_DIR u"/credflow-cmd", {u"/C", strLine}, FromUtf8(m_dir.string())));
    return process.Wait();
  }
  std::string Out() const { return ReadAll(m_dir / "out.txt"); }
  std::string Err() const { return ReadAll(m_dir / "err.txt"); }
  std::string File(const std::string& name) const { return ReadAll(m_dir / name); }

  fs::path m_dir;
};

TEST_F(CommandInterpreterTest, UnknownProgramGetsTheInterpretersComplaint) {
  EXPECT_NE(Run(u"NoSuchProgram -x"), 0u);
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(Err(),
            "'NoSuchProgram' is not recognized as an internal or external command,\r\n"
            "operable program or batch file.\r\n");
}

TEST_F(CommandInterpreterTest, RunsBatchLinesWithTheirRedirections) {
  // The batch mixes CR LF with bare LF and ends without either. After the CD, relative targets
  // such as perl out.txt land in sub dir, while the outer redirections keep the full paths they
  // were given.
  PutBatch(
      "ECHO first\r\n"
      "ECHO OFF\r\n"
      "ECHO #\r\n"
      "ECHO.\r\n"
      "ECHO\r\n"
      "ECHO \"quoted 1> not-a-file\"\r\n"
      "REM nothing\r\n"
      "CD \"sub dir\"\r\n"
      "CD\r\n"
      "SET CREDFLOW_T=set value\r\n"
      "TarvoxPerl -e \"print $ENV{CREDFLOW_T} // 'unset'\" 1> \"perl out.txt\"\n"
      "SET CREDFLOW_T=\r\n"
      "TarvoxPerl -e \"print $ENV{CREDFLOW_T} // 'unset'\" >> \"perl out.txt\"\n"
      "TarvoxPerl -e \"print STDERR 'e'; print 'o'; exit 4\" 1> both.txt 2>&1\n"
      "Missing 2> missing.txt\r\n"
      "ECHO to a missing folder > \"no such/x.txt\"\r\n"
      "ECHO a | b\r\n"
      "ECHO Finished");
  fs::create_directory(m_dir / "sub dir");
  DWORD rc = Run(FormatText(u"\"%s\" 1> \"%s\" 2> \"%s\"", Path("t.bat"), Path("dos out.txt"), Path("dos err.txt")));
  EXPECT_EQ(rc, 1u);  // the last command that failed: the syntax error
  std::string cwd = m_dir.string();
  // Until ECHO OFF takes effect, a command is shown after an empty line, the current folder and >.
  // After it only results appear: # from ECHO #, an empty line from ECHO., the state from a bare
  // ECHO, the quoted text with its 1> untouched, and the folder printed by CD.
  EXPECT_EQ(File("dos out.txt"), "\r\n" + cwd + ">ECHO first\r\nfirst\r\n\r\n" + cwd +
                                     ">ECHO OFF\r\n#\r\n\r\nECHO is off.\r\n"
                                     "\"quoted 1> not-a-file\"\r\n" +
                                     cwd + "/sub dir\r\nFinished\r\n");
  // The first Perl run sees the variable and writes "set value". SET with nothing after the equals
  // sign removes it, so the second run falls back to "unset", which >> appends to the same file.
  EXPECT_EQ(File("sub dir/perl out.txt"), "set valueunset");
  // With 2>&1 both streams have to share one open file. Two separate openings would each write
  // from offset 0, and one letter would overwrite the other.
  EXPECT_EQ(File("sub dir/both.txt"), "eo");
  EXPECT_EQ(File("sub dir/missing.txt"),
            "'Missing' is not recognized as an internal or external command,\r\noperable program or batch file.\r\n");
  EXPECT_EQ(File("dos err.txt"),
            "The system cannot find the path specified.\r\nThe syntax of the command is incorrect.\r\n");
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(Err(), "");
}

TEST_F(CommandInterpreterTest, ExitCodeIsTheLastCommands) {
  PutBatch("ECHO OFF\r\nTarvoxPerl -e \"exit 3\"\r\nECHO done\r\n");
  // ECHO done succeeds after the failing Perl run but does not reset the code, so the caller still
  // gets 3.
  EXPECT_EQ(Run(QuoteForCommandLine(Path("t.bat"))), 3u);
  EXPECT_EQ(Out(), "\r\n" + m_dir.string() + ">ECHO OFF\r\ndone\r\n");
  PutBatch("@ECHO OFF\r\nEXIT /B 5\r\nECHO never\r\n");
  // EXIT /B ends the batch with its own code before the last ECHO, and the leading @ keeps ECHO
  // OFF itself from being shown.
  EXPECT_EQ(Run(QuoteForCommandLine(Path("t.bat"))), 5u);
  EXPECT_EQ(Out(), "");
}

// A last program whose streams both go to files, followed only by echoes,
// takes the interpreter's place: its parent is the interpreter's, and the
// files and the exit code are what they would be otherwise.
TEST_F(CommandInterpreterTest, TheLastProgramTakesTheInterpretersPlaceWhereNothingShowsIt) {
  const std::string kProgram = "TarvoxPerl -e \"print getppid(); exit 6\"";
  struct {
    std::string batch;
    bool inPlace;
    std::string out;
  } cases[] = {
      {"@ECHO OFF\r\nECHO before\r\n" + kProgram + " 1> ppid.txt 2> e.txt\r\nECHO #\r\nREM x\r\nECHO Finished\r\n", true,
       "before\r\n#\r\nFinished\r\n"},
      {"@ECHO OFF\r\n" + kProgram + " 1> ppid.txt 2>&1\r\n", true, ""},
      // Its errors would go where the echoes after it go.
      {"@ECHO OFF\r\n" + kProgram + " 1> ppid.txt\r\nECHO after\r\n", false, "after\r\n"},
      // A line after it that is no echo.
      {"@ECHO OFF\r\n" + kProgram + " 1> ppid.txt 2> e.txt\r\nSET X=1\r\n", false, ""},
      {"@ECHO OFF\r\n" + kProgram + " 1> ppid.txt 2> e.txt\r\nECHO ON\r\n", false, ""},
      // The echoing of commands is on.
      {kProgram + " 1> ppid.txt 2> e.txt\r\n", false, "\r\n" + m_dir.string() + ">" + kProgram + " 1> ppid.txt 2> e.txt\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch);
    PutBatch(c.batch);
    CProcess process;
    process.RedirectToFile(1, Path("out.txt"));
    process.RedirectToFile(2, Path("err.txt"));
    ASSERT_TRUE(process.Create(CREDFLOW_MODULE_DIR u"/credflow-cmd", {u"/C", QuoteForCommandLine(Path("t.bat"))},
                               FromUtf8(m_dir.string())));
    EXPECT_EQ(process.Wait(), 6u);
    EXPECT_EQ(File("ppid.txt") == std::to_string(getpid()), c.inPlace) << File("ppid.txt");
    EXPECT_EQ(Out(), c.out);
    EXPECT_EQ(Err(), "");
  }
}

// A program found on PATH that the system will not start is reported on the
// errors where they stand, and the batch goes on; in the interpreter's place
// and as a child alike.
TEST_F(CommandInterpreterTest, AProgramThatCannotStartIsReportedAndTheBatchGoesOn) {
  std::ofstream(m_dir / "notaprogram", std::ios::binary) << "neither a program nor a script\n";
  fs::permissions(m_dir / "notaprogram", fs::perms::owner_all);
  struct {
    std::string batch;
    DWORD rc;
    std::string out, err, errFile;
  } cases[] = {
      {"@ECHO OFF\r\n./notaprogram\r\nECHO after\r\n", 1, "after\r\n", "Incorrect function.\r\n", ""},
      {"@ECHO OFF\r\n./notaprogram 1> o.txt 2> e.txt\r\nECHO after\r\n", 1, "after\r\n", "", "Incorrect function.\r\n"},
      {"@ECHO OFF\r\n./notaprogram\r\nTarvoxPerl -e \"exit 7\"\r\n", 7, "", "Incorrect function.\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch);
    PutBatch(c.batch);
    fs::remove(m_dir / "e.txt");
    EXPECT_EQ(Run(QuoteForCommandLine(Path("t.bat"))), c.rc);
    EXPECT_EQ(Out(), c.out);
    EXPECT_EQ(Err(), c.err);
    EXPECT_EQ(File("e.txt"), c.errFile);
  }
}

// SET changes what every later program gets, however many variables it
// adds, changes and removes.
TEST_F(CommandInterpreterTest, ProgramsGetTheEnvironmentAsSetLeavesIt) {
  std::string batch = "@ECHO OFF\r\n";
  for (int i = 0; i < 300; ++i) batch += "SET CMDTEST_N" + std::to_string(i) + "=v" + std::to_string(i) + "\r\n";
  for (int i = 0; i < 300; i += 3) batch += "SET CMDTEST_N" + std::to_string(i) + "=\r\n";
  batch += "SET CMDTEST_N1=changed\r\n";
  const std::string kCount =
      "TarvoxPerl -e \"print scalar(grep { /^CMDTEST_N/ } keys %ENV), ' ', $ENV{CMDTEST_N1}, ' ', "
      "$ENV{CMDTEST_N299} // 'unset', ' ', $ENV{CMDTEST_N298}\"";
  batch += kCount + "\r\nECHO.\r\n" + kCount + " 1> last.txt 2> e.txt\r\n";
  PutBatch(batch);
  EXPECT_EQ(Run(QuoteForCommandLine(Path("t.bat"))), 0u);
  EXPECT_EQ(Out(), "200 changed v299 v298\r\n");
  EXPECT_EQ(File("last.txt"), "200 changed v299 v298");
  EXPECT_EQ(Err(), "");
}

TEST_F(CommandInterpreterTest, RefusesToStartWithoutACommandLine) {
  CProcess process;
  process.RedirectToFile(2, Path("err.txt"));
  ASSERT_TRUE(process.Create(CREDFLOW_MODULE_DIR u"/credflow-cmd", {}, CString()));
  EXPECT_EQ(process.Wait(), 1u);
  EXPECT_NE(Err().find("Usage: credflow-cmd /C"), std::string::npos);
}

TEST(Process, ReportsWhyItCannotStart) {
  CProcess process;
  EXPECT_FALSE(process.Create(u"/no/such/program", {}, CString()));
  EXPECT_EQ(GetLastError(), 2u);
  process.RedirectToFile(1, u"/no/such/folder/out.txt");
  EXPECT_FALSE(process.Create(u"/bin/true", {}, CString()));
  EXPECT_EQ(GetLastError(), 2u);
  CProcess other;
  EXPECT_FALSE(other.Create(u"/bin/true", {}, u"/no/such/folder"));
  EXPECT_FALSE(other.IsRunning());
}

// Started as it stands and under the guard of its process tree (a copy of
// this process that starts the program), the child gets the same.
TEST(Process, ChildGetsNoDescriptorOfTheParent) {
  // A descriptor the parent holds without close-on-exec stays out of the child.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  for (bool bGuarded : {false, true}) {
    SCOPED_TRACE(bGuarded ? "guarded" : "plain");
    CProcess process;
    if (bGuarded) process.SetProcessTreeGuard(10000, 1 << 20);
    fs::path out = Root() / "fds.txt";
    process.RedirectToFile(1, FromUtf8(out.string()));
    // The guard, the child's parent, holds nothing above the standard
    // streams either (a socket of this process kept open there would keep
    // its peer waiting for the end of the run).
    const CString strGuard = bGuarded ? CString(u"; opendir(my $d, '/proc/' . getppid() . '/fd'); "
                                                u"print ' ', scalar grep { /^[0-9]+$/ && $_ > 2 } readdir $d")
                                      : CString();
    ASSERT_TRUE(process.Create(
        FromUtf8(CREDFLOW_PERL_PATH),
        {u"-e", FormatText(u"print open(my $h, '<&=', %d) ? 'open' : 'closed'", fd) + strGuard}, CString()));
    EXPECT_EQ(process.Wait(), 0u);
    EXPECT_EQ(ReadAll(out), bGuarded ? "closed 0" : "closed");
  }
  ::close(fd);
}

TEST(Process, ChildStartsWithDefaultSignals) {
  // Perl shows a signal the parent ignored as "IGNORE" in %SIG; the signals
  // the parent's thread blocked are not blocked in the child.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old), 0);
  sigset_t blocked, oldMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask), 0);
  for (bool bGuarded : {false, true}) {
    SCOPED_TRACE(bGuarded ? "guarded" : "plain");
    CProcess process;
    if (bGuarded) process.SetProcessTreeGuard(10000, 0);
    fs::path out = Root() / "signals.txt";
    process.RedirectToFile(1, FromUtf8(out.string()));
    ASSERT_TRUE(process.Create(FromUtf8(CREDFLOW_PERL_PATH),
                               {u"-e", u"open(my $s, '<', '/proc/self/status'); my ($b) = grep { /^SigBlk:/ } <$s>; "
                                       u"print $SIG{USR1} // 'default', ' ', $b =~ /^SigBlk:\\s*0+$/ ? 'none' : $b"},
                               CString()));
    EXPECT_EQ(process.Wait(), 0u);
    EXPECT_EQ(ReadAll(out), "default none");
  }
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(Process, SearchPathFindsExecutablesOnly) {
  CString strFound;
  EXPECT_TRUE(SearchPath(u"TarvoxPerl", strFound));
  EXPECT_EQ(strFound, CString(CREDFLOW_DIST_DIR u"/KOR Perl/bin/TarvoxPerl"));
  EXPECT_FALSE(SearchPath(u"no-such-program-here", strFound));
  EXPECT_TRUE(strFound.IsEmpty());
  EXPECT_FALSE(SearchPath(u"", strFound));
}

}  // namespace
