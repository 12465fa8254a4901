/*
 * Runs the database initialisation on module directories built for the tests and checks the lines
 * it leaves in a log. A test first puts a DefineDatabase.txt into the Scripts folder, or leaves it
 * out, then calls Run, which hands the directory and the private log to RunDatabaseInitialisation,
 * and finally reads that log's buffer. The last test starts a server thread instead and looks for
 * the same lines in the main log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "listener/DatabaseInit.h"
#include "listener/ServerThread.h"
#include "log/LogFile.h"
#include "script/AppPaths.h"
#include "support/RegistryKey.h"
#include "tests/script/ScriptTestEnv.h"

using namespace scripttest;

namespace {

// A module directory of its own per test, and a private log that keeps what
// the initialisation writes.
class DatabaseInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_module = Root() / (std::string("module ") + info->name());
    fs::create_directories(m_module / "Scripts");
    m_log.MakePrivate(1);
    GetMainLog().StartCapture(FALSE);
  }
  void TearDown() override {
    fs::remove_all(m_module);
    GetMainLog().StartCapture(FALSE);
  }
  void PutScript(const std::string& text) const {
    std::ofstream(m_module / "Scripts" / "DefineDatabase.txt", std::ios::binary) << text;
  }
  // The directory goes in with a trailing slash, the form GetModuleDirectory() is used in below,
  // where a relative path is joined straight on.
  void Run() { RunDatabaseInitialisation(m_log, FromUtf8(m_module.string() + "/")); }
  const CStringArray& Lines() { return m_log.GetBuffer(); }

  fs::path m_module;
  CLogFile m_log;
};

TEST_F(DatabaseInitTest, WritesErrorsThenOutputWithTheirPrefixes) {
  // The product key as the log binds it; the first retry pass is to show
  // the retry status.
  GetProductRegistryKey().SetPath(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvox AG\\KORCredFlow");
  // The value starts as FALSE so that the TRUE read back after the run can only come from the
  // initialisation.
  GetProductRegistryKey().SetBool(u"Retry-Show-Status", FALSE);
  PutScript("print \"defined\\n\";\r\nprint STDERR \"careful\\n\";\r\nprint \"done\\n\";\r\n");
  Run();
  EXPECT_TRUE(GetProductRegistryKey().GetBool(u"Retry-Show-Status", FALSE));
  EXPECT_EQ(Lines(), (CStringArray{u"[9998] @@ Initialising Database> Errors", u"[9998] careful",
                                   u"[9999] @@ Initialising Database> Output", u"[9999] defined", u"[9999] done"}));
  EXPECT_TRUE(RunFiles().empty());
}

TEST_F(DatabaseInitTest, NoErrorBlockWithoutErrors) {
  PutScript("print \"only output\\n\";");
  Run();
  EXPECT_EQ(Lines(), (CStringArray{u"[9999] @@ Initialising Database> Output", u"[9999] only output"}));
}

TEST_F(DatabaseInitTest, MissingScriptIsReportedAndTheOutputTitleStillWritten) {
  Run();
  ASSERT_EQ(Lines().size(), 2u);
  CString strPath = FromUtf8((m_module / "Scripts" / "DefineDatabase.txt").string());
  // The first entry holds several lines of text in one string. It is compared up to its first line
  // break, and the cause is looked for in the whole entry.
  EXPECT_EQ(Lines()[0].Left(Lines()[0].Find(u'\n')), u"Error loading script file '" + strPath + u"' -");
  EXPECT_NE(Lines()[0].Find(u"was not found"), -1);
  EXPECT_EQ(Lines()[1], u"[9999] @@ Initialising Database> Output");
}

TEST_F(DatabaseInitTest, TheSitesScriptSaysWhatItDid) {
  fs::copy_file(ToUtf8(SiteScript("DefineDatabase.txt")), m_module / "Scripts" / "DefineDatabase.txt");
  Run();
  ASSERT_GE(Lines().size(), 3u);
  EXPECT_EQ(Lines()[0], u"[9999] @@ Initialising Database> Output");
  // These 35 characters are the fixed start of the line; whatever the script adds after them is
  // not compared.
  EXPECT_EQ(Lines()[1].Left(35), u"[9999] Database definition started ");
  EXPECT_EQ(Lines().back(), u"[9999] Database definition finished");
}

TEST_F(DatabaseInitTest, LeftoversOfCrashedRunsGoFirst) {
  std::ofstream(fs::path(ToUtf8(WorkDir())) / "KOR-0-3-CredFlow-PERL-Script.pl") << "my $p = \"secret\";";
  PutScript("print \"x\\n\";");
  Run();
  EXPECT_TRUE(RunFiles().empty());
}

}  // namespace

namespace {

TEST(DatabaseInitAtServerStart, RunsBeforeTheServerListens) {
  GetMainLog().StartCapture(FALSE);
  {
    CServerThread server(0);
    ASSERT_TRUE(server.StartServer());
    server.CloseListenSocket();
  }
  // The test program's folder holds no site: the loading error, then the
  // output title.
  CString strPath = GetAppPaths().GetModuleDirectory() + u"Scripts/DefineDatabase.txt";
  const CStringArray& log = GetMainLog().GetSummary();
  auto error = std::find_if(log.begin(), log.end(), [&](const CString& line) {
    return line.Left(line.Find(u'\n')) == u"Error loading script file '" + strPath + u"' -";
  });
  ASSERT_NE(error, log.end());
  // The search starts at the error found above, so the title has to come after it.
  EXPECT_NE(std::find(error, log.end(), CString(u"[9999] @@ Initialising Database> Output")), log.end());
  GetMainLog().StartCapture(FALSE);
}

}  // namespace
