#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/LogFile.h"
#include "platform/Text.h"
#include "support/Masking.h"

namespace fs = std::filesystem;

namespace {

// A private folder per test, removed afterwards.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_dir = fs::temp_directory_path() / ("credflow-log-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    // Settings read by the log come from a registry of this test's own (none: defaults).
    setenv("CREDFLOW_REGISTRY", (m_dir / "registry.reg").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  CString Folder() const { return FromUtf8(m_dir.string()); }
  BOOL OpenAppend(CLogFile& log, BOOL bConsole = FALSE) {
    return log.OpenInFolder(Folder(), bConsole, TRUE, TRUE, u"KOR CredFlow Logfile.txt", u"KOR CredFlow Logfile",
                            u"txt");
  }
  static std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Content() const { return ReadAll(m_dir / "KOR CredFlow Logfile.txt"); }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t e = text.find("\r\n", pos);
      if (e == std::string::npos) {
        out.push_back(text.substr(pos) + "<no CR LF>");
        break;
      }
      out.push_back(text.substr(pos, e - pos));
      pos = e + 2;
    }
    return out;
  }

  fs::path m_dir;
};

TEST_F(LogFileTest, AppendModeUsesFixedNameAndKeepsEarlierContent) {
  {
    CLogFile log;
    ASSERT_TRUE(OpenAppend(log));
    log.Write(u"first %d", 1);
  }
  CLogFile log;
  ASSERT_TRUE(OpenAppend(log));
  log.Write(u"second caf\u00e9 \u20ac");
  EXPECT_EQ(log.GetPath(), Folder() + u"/KOR CredFlow Logfile.txt");
  EXPECT_EQ(Content(), "first 1\r\nsecond caf\xc3\xa9 \xe2\x82\xac\r\n");
}

TEST_F(LogFileTest, DateStampedNameAndNoFileWithoutLogfileFlag) {
  CLogFile off;
  EXPECT_FALSE(off.OpenInFolder(Folder(), FALSE, FALSE, FALSE, u"fixed.txt", u"KOR CredFlow Logfile", u"txt"));
  off.Write(u"lost");
  EXPECT_TRUE(fs::is_empty(m_dir));

  CLogFile log;
  ASSERT_TRUE(log.OpenInFolder(Folder() + u"/", FALSE, TRUE, FALSE, u"fixed.txt", u"KOR CredFlow Logfile", u"txt"));
  log.Write(u"x");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(m_dir)) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(KOR CredFlow Logfile \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.txt)")))
      << names[0];
  // Exactly one separator between folder and name.
  EXPECT_EQ(log.GetPath().Find(u"//"), -1);
}

TEST_F(LogFileTest, UnopenableFileFallsBackToConsole) {
  CLogFile log;
  EXPECT_FALSE(log.OpenInFolder(Folder() + u"/missing", FALSE, TRUE, TRUE, u"a.txt", u"b", u"txt"));
  EXPECT_TRUE(log.IsConsole());
  EXPECT_FALSE(log.IsLogfile());
  EXPECT_FALSE(log.IsOpen());
}

TEST_F(LogFileTest, TraceWritesOnlyUpToTheTraceLevel) {
  CLogFile log;
  ASSERT_TRUE(OpenAppend(log));
  log.Trace(9, u"hidden %d", 9);
  log.Trace(0, u"shown %s", u"zero");
  log.SetTraceLevel(4);
  log.Trace(4, u"four");
  log.Trace(5, u"five");
  EXPECT_EQ(Content(), "TRACE (0) : shown zero\r\nTRACE (4) : four\r\n");
}

TEST_F(LogFileTest, OutsideTextIsNeverTakenAsFormat) {
  CLogFile log;
  ASSERT_TRUE(OpenAppend(log));
  log.WriteList(u"title %s %n", CStringArray{u"%d%d%s", u"100%"});
  log.WriteLines(CStringArray{u"%x"});
  log.WriteError(u"%s failed", u"%p");
  EXPECT_EQ(Content(), "title %s %n\r\n  %d%d%s\r\n  100%\r\n%x\r\nError .: %s failed\r\nError .: %p\r\n");
}

TEST_F(LogFileTest, PrivateObjectEchoesAtOnceAndWritesItsBlockLater) {
  CLogFile main;
  ASSERT_TRUE(OpenAppend(main, TRUE));
  CLogFile conn;
  conn.CopySettings(main);
  conn.MakePrivate(7);
  ::testing::internal::CaptureStdout();
  conn.Write(u"Time ..: %s", u"now");
  conn.Write(u"second");
  std::string echoed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(echoed, "0007> Time ..: now\n0007> second\n");
  EXPECT_EQ(Content(), "");

  ::testing::internal::CaptureStdout();
  conn.PassBlockTo(main);
  main.WriteBlock(12345, CStringArray{u"wide"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // blocks are not echoed again
  EXPECT_TRUE(conn.GetBuffer().empty());
  EXPECT_EQ(Content(), "[0007] Time ..: now\r\n[0007] second\r\n[12345] wide\r\n");
}

TEST_F(LogFileTest, ConnectionLinesReachConsoleAndFileMaskedAndOnALineEach) {
  CLogFile main;
  ASSERT_TRUE(OpenAppend(main, TRUE));
  CLogFile conn;
  conn.CopySettings(main);
  conn.MakePrivate(3);
  conn.StartCapture(TRUE);
  conn.AddMasks(MakePasswordMasks(u"Pa55w0rd!x"));
  ::testing::internal::CaptureStdout();
  conn.Write(u"Warn ..: %s", u"pw=Pa55w0rd!x");
  conn.WriteDetail(u"Hostname ....: %s", u"ws-Pa55w0rd!x-01");
  conn.WriteError(u"Password rejected: ", u"Bad Pa55w0rd!x");
  conn.DumpResult(u"Processing", u"Output", {u"my $p = \"Pa55w0rd\\!x\";"});
  conn.Write(u"Time ..: %s: From %s on %s...", u"now", u"al\rice\x1b[2J", u"CORP");
  conn.Write(u"Status text ...: %s", u"Access is denied.\r\n");
  conn.Write(u"Error loading script file '%s' -\n%s", u"f", u"gone");
  conn.EndCapture();
  conn.PassBlockTo(main);
  const std::string console = ::testing::internal::GetCapturedStdout();
  const std::string file = Content();
  EXPECT_EQ(Lines(file), (std::vector<std::string>{
                             "[0003] Warn ..: pw=########",
                             "[0003] Hostname ....: ws-########-01",
                             "[0003] Error .: Password rejected: ",
                             "[0003] Error .: Bad ########",
                             "[0003] {BOF} << Processing - Output",
                             "[0003]   my $p = \"########\";",
                             "[0003] {EOF}",
                             "[0003] Time ..: now: From al\\x0Dice\\x1B[2J on CORP...",
                             "[0003] Status text ...: Access is denied.",
                             // The program's own format may break a line.
                             "[0003] Error loading script file 'f' -\ngone",
                         }));
  EXPECT_NE(console.find("0003> Warn ..: pw=########\n"), std::string::npos) << console;
  EXPECT_NE(console.find("0003> Hostname ....: ws-########-01\n"), std::string::npos) << console;
  for (const std::string& text : {file, console}) {
    EXPECT_EQ(text.find("Pa55"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find("\r\n", text.find("al")), text.find("\r\n", text.find("Time ..:")));
  }
}

TEST_F(LogFileTest, MaskedLinesShowEveryPasswordAlike) {
  struct Case {
    const char* name;
    CString password;
    CString line;
    CString logged;
  } cases[] = {
      {"empty password between quotes", u"", u"my $input_password  = \"\";", u"my $input_password  = \"########\";"},
      {"escaped form whole", u"$x", u"my $input_password  = \"\\$x\";", u"my $input_password  = \"########\";"},
      {"one character: where it stands alone", u"a", u"Error .: Bad a, \"a\"", u"Error .: Bad ########, \"########\""},
      {"of # only: the mask stands", u"#", u"Password ....: ########", u"Password ....: ########"},
      {"beside a mask", u"#x", u"Warn ..: pw=#xx", u"Warn ..: pw=###############"},
      {"as the code page brings it back", u"P\u00F3\u0142ka-1", u"Warn ..: pw=P\u00F3?ka-1", u"Warn ..: pw=########"},
      {"with a control character", u"p\x1bw", u"Warn ..: pw=p\x1bw", u"Warn ..: pw=########"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CLogFile conn;
    conn.MakePrivate(4);
    conn.StartCapture(FALSE);
    conn.AddMasks(MakePasswordMasks(c.password));
    conn.Write(u"%s", c.line);
    conn.EndCapture();  // the kept lines are not masked a second time
    ASSERT_EQ(conn.GetBuffer().size(), 1u);
    EXPECT_EQ(ToUtf8(conn.GetBuffer()[0]), ToUtf8(c.logged));
  }
}

TEST_F(LogFileTest, CaptureKeepsSummaryOrDetail) {
  struct Case {
    BOOL bVerbose;
    std::vector<std::string> expected;
  } cases[] = {
      {FALSE, {"[0001] summary"}},
      {TRUE, {"[0001] detail", "[0001] summary"}},
  };
  for (const Case& c : cases) {
    fs::remove(m_dir / "KOR CredFlow Logfile.txt");
    CLogFile main;
    ASSERT_TRUE(OpenAppend(main));
    CLogFile conn;
    conn.CopySettings(main);
    conn.MakePrivate(1);
    conn.StartCapture(c.bVerbose);
    conn.WriteDetail(u"detail");
    conn.Write(u"summary");
    conn.EndCapture();
    EXPECT_FALSE(conn.IsCapturing());
    EXPECT_FALSE(conn.IsVerbose());
    EXPECT_TRUE(conn.GetSummary().empty() && conn.GetDetail().empty());
    conn.PassBlockTo(main);
    EXPECT_EQ(Lines(Content()), c.expected) << "verbose " << c.bVerbose;
  }
}

TEST_F(LogFileTest, DumpsGoToTheDetailListOfACapture) {
  CLogFile conn;
  conn.MakePrivate(3);
  conn.StartCapture(TRUE);
  conn.DumpScript(u"Processing", u"Pwd Validation> Script", CStringArray{u"print 1;"});
  conn.DumpResult(u"Processing", u"Pwd Validation> Output", CStringArray{u"1"});
  conn.EndCapture();
  CStringArray expected{u"{BOF} >> Processing - Pwd Validation> Script", u"  print 1;", u"{EOF}",
                        u"{BOF} << Processing - Pwd Validation> Output", u"  1",        u"{EOF}"};
  EXPECT_EQ(conn.GetBuffer(), expected);
}

TEST_F(LogFileTest, DetailLinesWithoutCaptureAreDroppedAtOnce) {
  CLogFile& main = GetMainLog();
  for (int i = 0; i < 1000; ++i) {
    main.WriteDetail(u"detail %d", i);
    main.DumpScript(u"Processing", u"Script", CStringArray{u"line"});
  }
  EXPECT_TRUE(main.GetDetail().empty());
  CLogFile conn;
  conn.MakePrivate(2);
  conn.WriteDetail(u"dropped");
  conn.Write(u"kept");
  EXPECT_EQ(conn.GetBuffer(), CStringArray{u"kept"});
}

TEST_F(LogFileTest, SetVerboseOnlyClearsWhileTheOnErrorSettingIsOff) {
  CLogFile conn;
  conn.StartCapture(FALSE);
  conn.SetVerbose(TRUE);
  EXPECT_FALSE(conn.IsVerbose());
  conn.StartCapture(TRUE);
  conn.SetVerbose(FALSE);
  EXPECT_FALSE(conn.IsVerbose());
  conn.StartCapture(FALSE);
  EXPECT_EQ(conn.WriteErrors(u"title", CStringArray{u"a", u"b"}), 2);
  EXPECT_FALSE(conn.IsVerbose());
  EXPECT_EQ(conn.GetSummary(), (CStringArray{u"Error .: title", u"Error .: a", u"Error .: b"}));
  conn.EndCapture();
}

// Connection threads report errors on the main log, which may mark it
// verbose, while the server thread copies its settings for new connections.
// A data race here is what the thread sanitizer build reports.
TEST_F(LogFileTest, ErrorsOnTheSharedLogFromManyThreads) {
  CLogFile main;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&main] {
      for (int i = 0; i < 100; ++i) {
        main.WriteErrors(u"Create Process (Run PERL)", CStringArray{u"line"});
        main.SetVerbose(FALSE);
      }
    });
    threads.emplace_back([&main] {
      for (int i = 0; i < 100; ++i) {
        CLogFile conn;
        conn.CopySettings(main);
        EXPECT_FALSE(conn.IsVerbose());
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST_F(LogFileTest, OverlongLinesAreCut) {
  CLogFile log;
  ASSERT_TRUE(OpenAppend(log));
  CString huge(u'x', 200000);
  log.Write(u"%s", huge);
  log.Trace(0, u"%s", huge);
  WSASetLastError(WSAECONNREFUSED);
  log.WriteSocketError(u"%s", huge);
  CLogFile conn;
  conn.MakePrivate(1);
  conn.Write(u"%s", huge);
  log.WriteBlock(1, conn.GetBuffer());
  std::vector<std::string> lines = Lines(Content());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].size(), CLogFile::kMaxLineChars);
  EXPECT_EQ(lines[1].size(), CLogFile::kMaxLineChars);
  EXPECT_EQ(lines[1].substr(0, 12), "TRACE (0) : ");
  EXPECT_EQ(lines[2], "WSAError : " + std::string(CLogFile::kMaxSocketMessageChars, 'x'));
  EXPECT_EQ(lines[5].size(), CLogFile::kMaxLineChars);
  EXPECT_EQ(lines[5].substr(0, 7), "[0001] ");
}

TEST_F(LogFileTest, SocketErrorLinesCarryCodeAndTableText) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {WSAEADDRINUSE, "Address already in use."},
      {10059, "Unknown Windows socket error 10059"},
      {0, "Unknown Windows socket error 0"},
  };
  for (const Case& c : cases) {
    fs::remove(m_dir / "KOR CredFlow Logfile.txt");
    CLogFile log;
    ASSERT_TRUE(OpenAppend(log));
    WSASetLastError(c.code);
    log.WriteSocketError(u"Socket Bind failure.");
    std::vector<std::string> expected = {"WSAError : Socket Bind failure.",
                                         "WSAError : Error code = " + std::to_string(c.code),
                                         std::string("WSAError : Error text = ") + c.text};
    EXPECT_EQ(Lines(Content()), expected);
  }
}

// Many connections at once: every block's lines stay together and in order,
// whatever plain lines other threads write meanwhile.
TEST_F(LogFileTest, ConcurrentBlocksStayTogetherAndInOrder) {
  constexpr int kThreads = 64;
  constexpr int kLines = 200;
  CLogFile main;
  ASSERT_TRUE(OpenAppend(main));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&main, t] {
      CLogFile conn;
      conn.CopySettings(main);
      conn.MakePrivate(101 + t);
      for (int i = 0; i < kLines; ++i) {
        conn.Write(u"line %d of %d", i, 101 + t);
        main.Write(u"plain %d %d", t, i);
        if (i % 50 == 0) main.Trace(0, u"trace %d", t);
      }
      conn.PassBlockTo(main);
    });
  }
  for (auto& th : threads) th.join();

  std::vector<std::string> lines = Lines(Content());
  std::regex blockLine(R"(\[(\d{4})\] line (\d+) of (\d+))");
  std::vector<int> seen(kThreads, 0);
  size_t plain = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, blockLine)) {
      ++plain;
      continue;
    }
    int block = std::stoi(m[1]);
    ASSERT_EQ(std::stoi(m[2]), 0) << "block " << block << " does not start at line " << i;
    for (int k = 0; k < kLines; ++k) {
      ASSERT_LT(i + k, lines.size());
      ASSERT_EQ(lines[i + k],
                "[0" + std::to_string(block) + "] line " + std::to_string(k) + " of " + std::to_string(block));
    }
    ++seen[block - 101];
    i += kLines - 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], 1) << "block " << 101 + t;
  EXPECT_EQ(plain, static_cast<size_t>(kThreads * (kLines + 4)));
}

}  // namespace
