/*
 * Checks how a configuration file is found beside a module and turned into six option fields. The
 * fixture gives a test its own folder, writes raw bytes as the file, reads them with the start-up
 * defaults and flattens the result into one string, so table cases compare whole results at once.
 * A result of 1 stands for a file that was read, 0 for one that could not be opened. The tracing
 * test also goes through the main log, which outlives it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log/LogFile.h"
#include "platform/Text.h"
#include "service/ConfigFile.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// The extension begins at the last dot of the file name itself: the dot in "kor.d" is left alone
// and "a.b.c" becomes "a.b.cfg". A name whose one dot comes first, such as ".hidden", counts as
// having no extension, so ".cfg" is added.
TEST(ConfigPath, ReplacesOnlyTheFileNamesExtension) {
  struct Case {
    const char16_t* module;
    const char16_t* config;
  } cases[] = {
      {u"/opt/kor/Controller/credflow-controller", u"/opt/kor/Controller/credflow-controller.cfg"},
      {u"/opt/kor.d/Controller/credflow-controller", u"/opt/kor.d/Controller/credflow-controller.cfg"},
      {u"/opt/Controller/Controller.exe", u"/opt/Controller/Controller.cfg"},
      {u"/opt/Controller/a.b.c", u"/opt/Controller/a.b.cfg"},
      {u"/opt/Controller/.hidden", u"/opt/Controller/.hidden.cfg"},
  };
  for (const Case& c : cases) EXPECT_EQ(CConfigFile::GetConfigPath(c.module), c.config);
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name keep tests that run side by side out of each other's
    // folders.
    m_dir = fs::temp_directory_path() / ("credflow-cfg-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  CString Module() const { return FromUtf8((m_dir / "credflow-controller").string()); }
  // Binary mode keeps "\r\n" and zero bytes as given. The temporary stream closes at the end of
  // the statement, so the bytes are on disk before a read.
  void WriteConfig(const std::string& bytes) const {
    std::ofstream(m_dir / "credflow-controller.cfg", std::ios::binary) << bytes;
  }
  // Reads with the start-up defaults and returns the six fields.
  std::string Read(int expectedResult = 1) {
    CConfigFile c;
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(c.ReadFileFor(Module(), 0, 0, 0, 1, 7260, 0), expectedResult);
    return "append=" + std::to_string(c.m_bAppend) + " console=" + std::to_string(c.m_bConsole) +
           " debug=" + std::to_string(c.m_nDebug) + " logfile=" + std::to_string(c.m_bLogfile) +
           " port=" + std::to_string(c.m_nPort) + " timeout=" + std::to_string(c.m_nTimeout);
  }

  fs::path m_dir;
};

const std::string kDefaults = "append=0 console=0 debug=0 logfile=1 port=7260 timeout=0";

TEST_F(ConfigFileTest, MissingFileLeavesTheDefaults) {
  EXPECT_EQ(Read(0), kDefaults);
  // A folder in the file's place is no file either.
  fs::create_directories(m_dir / "credflow-controller.cfg");
  EXPECT_EQ(Read(0), kDefaults);
}

// The trace lines of a read, in order, as the main log gets them at trace level 9.
TEST_F(ConfigFileTest, ReadingTracesThePathAndTheOptionsBeforeAndAfter) {
  const std::string path = (m_dir / "credflow-controller.cfg").string();
  auto dump = [](const std::string& prefix, const std::string& append, int port) {
    return std::vector<std::string>{
        "TRACE (9) : " + prefix + ": Append .......: " + append,
        "TRACE (9) : " + prefix + ": Console ......: No",
        "TRACE (9) : " + prefix + ": Debug level ..: 0",
        "TRACE (9) : " + prefix + ": Logfile ......: Yes",
        "TRACE (9) : " + prefix + ": Port .........: " + std::to_string(port),
        "TRACE (9) : " + prefix + ": Timeout ......: 0",
        "TRACE (9) : ",
    };
  };
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::vector<std::string> head = {"TRACE (9) : Config file: " + path, "TRACE (9) : "};
  struct Case {
    const char* file;  // null: no file
    int result;
    std::vector<std::string> lines;
  } cases[] = {
      {nullptr, 0,
       join({head, dump("Before", "No", 7260), {"TRACE (9) : Can't open configuration file.", "TRACE (9) : "}})},
      {"append 1\nport 8000\n", 1,
       join({head, dump("Before", "No", 7260), {"TRACE (9) : "}, dump("After", "Yes", 8000)})},
  };
  CLogFile& log = GetMainLog();
  for (const Case& c : cases) {
    fs::remove(path);
    if (c.file) WriteConfig(c.file);
    // Must come before the read, since the expected lines are of level 9.
    log.SetTraceLevel(9);
    log.StartCapture(FALSE);
    CConfigFile options;
    EXPECT_EQ(options.ReadFileFor(Module(), 0, 0, 0, 1, 7260, 0), c.result);
    std::vector<std::string> lines;
    for (const CString& s : log.GetSummary()) lines.push_back(ToUtf8(s));
    log.EndCapture();  // the main log has no file here: the lines go nowhere
    // The main log is shared by the whole process; without this, later tests would still run at
    // level 9.
    log.SetTraceLevel(0);
    EXPECT_EQ(lines, c.lines) << (c.file ? c.file : "no file");
  }
}

// Words match in any letter case. Numbers take their leading digits ("12abc" gives 12, "abc" gives
// 0) and stop at 2147483647 on overflow; a port of 70000 is kept as it is. A flag keeps its
// default for values such as "yes" or "2", and the last of two "port" lines wins.
TEST_F(ConfigFileTest, LinesSetOnlyWhatTheirWordsAndValuesSay) {
  struct Case {
    // A std::string, because one case holds zero bytes that would cut a plain C string short.
    std::string file;
    std::string fields;
  } cases[] = {
      {"append 1\nconsole TRUE\nlogfile false\ndebug 9\nport 8000\ntimeout 30\n",
       "append=1 console=1 debug=9 logfile=0 port=8000 timeout=30"},
      {"PORT 8000\r\n", "append=0 console=0 debug=0 logfile=1 port=8000 timeout=0"},
      {"port abc\n", "append=0 console=0 debug=0 logfile=1 port=0 timeout=0"},
      {"console yes\nappend 2\nlogfile\n", kDefaults},
      {"port 8000\nport 8001\n", "append=0 console=0 debug=0 logfile=1 port=8001 timeout=0"},
      {"port 70000\n", "append=0 console=0 debug=0 logfile=1 port=70000 timeout=0"},
      {"port 12abc extra words\ndebug -3\ntimeout +7", "append=0 console=0 debug=-3 logfile=1 port=12 timeout=7"},
      {"port 99999999999\n", "append=0 console=0 debug=0 logfile=1 port=2147483647 timeout=0"},
      {"# port 1\n! append 1\n #port 2\n\tconsole\t1\t\n", "append=0 console=1 debug=0 logfile=1 port=7260 timeout=0"},
      {"unknown 1\nappend\n\n   \n", kDefaults},
      // A zero byte ends its line; binary garbage sets nothing.
      {"append\0 1\nport 9\0 1\n\xff\xfe\x01garbage 1\n"s, "append=0 console=0 debug=0 logfile=1 port=9 timeout=0"},
  };
  for (const Case& c : cases) {
    WriteConfig(c.file);
    EXPECT_EQ(Read(), c.fields) << c.file;
  }
}

TEST_F(ConfigFileTest, LongPhysicalLinesAreReadAsSeveralLines) {
  // 511 characters make one line; what follows on the same physical line is
  // the next one.
  std::string filler(511 - 6, 'x');
  // "port 1" and 505 filler characters make up the first 511, so "port 4242" starts a line of its
  // own and replaces the 1.
  WriteConfig("port 1" + filler + "port 4242\n" + std::string(100000, 'y') + "\nappend 1\n");
  EXPECT_EQ(Read(), "append=1 console=0 debug=0 logfile=1 port=4242 timeout=0");
  // 510 blanks and the "p" fill the first line; the second begins with "ort", which is no known
  // word, so the port keeps its default.
  WriteConfig(std::string(510, ' ') + "port 5\n");
  EXPECT_EQ(Read(), "append=0 console=0 debug=0 logfile=1 port=7260 timeout=0");
}

}  // namespace
