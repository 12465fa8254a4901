#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "log/LogFile.h"
#include "platform/File.h"
#include "platform/Text.h"
#include "support/TextFile.h"

namespace fs = std::filesystem;

namespace {

// A folder per test; the main log captures its lines so that the entries of
// the reader can be checked.
class TextFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_dir = fs::temp_directory_path() / ("credflow-textfile-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    GetMainLog().StartCapture(FALSE);
  }
  void TearDown() override {
    GetMainLog().StartCapture(FALSE);
    GetMainLog().SetVerbose(FALSE);
    fs::remove_all(m_dir);
  }

  CString Path(const char* name) const { return FromUtf8((m_dir / name).string()); }
  void Put(const char* name, const std::string& bytes) const {
    std::ofstream out(m_dir / name, std::ios::binary);
    out << bytes;
  }
  std::string Get(const char* name) const {
    std::ifstream in(m_dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static const CStringArray& LogLines() { return GetMainLog().GetSummary(); }

  fs::path m_dir;
};

struct ReadCase {
  const char* name;
  std::string bytes;
  std::vector<std::u16string> lines;
};

TEST_F(TextFileTest, SplitsLinesAtEveryKindOfLineEnd) {
  const ReadCase cases[] = {
      {"crlf", "a\r\nb\r\n", {u"a", u"b"}},
      {"empty line between", "a\r\n\r\nb", {u"a", u"", u"b"}},
      // Unix line ends: each LF ends a line (a reader that ended lines at CR
      // only would drop all but the last of these).
      {"lf only", "a\nb\nc", {u"a", u"b", u"c"}},
      {"lf empty line", "a\n\nb\n", {u"a", u"", u"b"}},
      {"lone cr", "a\rb", {u"a", u"b"}},
      {"cr cr lf", "a\r\r\nb", {u"a", u"", u"b"}},
      {"no line end", "abc", {u"abc"}},
      {"empty file", "", {}},
      {"ansi", "caf\xe9\x80\r\n", {u"caf\u00e9\u20ac"}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Put("f.txt", c.bytes);
    CTextFile file(Path("f.txt"));
    CStringArray lines{u"stale"};
    file.ReadLines(lines);
    EXPECT_EQ(file.m_bOK, 1);
    EXPECT_TRUE(file.m_strError.IsEmpty());
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].Str(), c.lines[i]);
  }
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(TextFileTest, ReadsLinesThatCrossTheChunkBoundary) {
  // A line of 1.5 MiB, then a CR LF split across the first chunk's end.
  std::string big(1572864, 'x');
  std::string split(CTextFile::kReadChunk - 1, 'y');
  Put("big.txt", big + "\r\nz\r\n" + split + "\r\nw");
  CTextFile file(Path("big.txt"));
  CStringArray lines;
  file.ReadLines(lines);
  ASSERT_EQ(file.m_bOK, 1);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].GetLength(), 1572864);
  EXPECT_EQ(lines[1], u"z");
  EXPECT_EQ(lines[2].GetLength(), static_cast<int>(split.size()));
  EXPECT_EQ(lines[3], u"w");

  // A CR as the very last byte of a chunk and its LF as the first of the next.
  Put("edge.txt", std::string(CTextFile::kReadChunk - 1, 'e') + "\r\nnext");
  CTextFile edge(Path("edge.txt"));
  edge.ReadLines(lines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], u"next");
}

TEST_F(TextFileTest, MissingFileFailsAtOnceWithOneEntry) {
  CTextFile file(Path("absent.txt"));
  CStringArray lines{u"stale"};
  auto start = std::chrono::steady_clock::now();
  file.ReadLines(lines);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(file.m_bOK, 0);
  EXPECT_TRUE(lines.empty());
  EXPECT_NE(file.m_strError.Find(u"was not found"), -1);
  ASSERT_EQ(LogLines().size(), 2u);
  EXPECT_EQ(LogLines()[0], u"Error .: Error opening " + Path("absent.txt") + u" -");
  EXPECT_EQ(LogLines()[1], u"Error .: " + file.m_strError);
}

TEST_F(TextFileTest, WaitsForAFileHeldExclusively) {
  Put("held.txt", "one\r\ntwo");
  // Held for 350 ms: the read succeeds at its fifth attempt, after four
  // waits. A loaded machine may oversleep past that attempt, so the scenario
  // gets a few chances to show the exact count; every try must wait and read.
  bool exact = false;
  for (int attempt = 0; attempt < 5 && !exact; ++attempt) {
    GetMainLog().StartCapture(FALSE);
    CFile holder;
    ASSERT_TRUE(holder.Open(Path("held.txt"), CFile::modeReadWrite | CFile::shareExclusive));
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(350));
      holder.Abort();
    });
    CTextFile file(Path("held.txt"));
    CStringArray lines;
    file.ReadLines(lines);
    release.join();
    EXPECT_EQ(file.m_bOK, 1);
    EXPECT_EQ(lines, (CStringArray{u"one", u"two"}));
    EXPECT_EQ(file.m_strError.Left(25), u"File locked for at least ");
    ASSERT_EQ(LogLines().size(), 4u);
    EXPECT_EQ(LogLines()[0], u"Error .: Error 11 opening " + Path("held.txt") + u" -");
    EXPECT_NE(LogLines()[1].Find(u"Sharing violation"), -1);
    EXPECT_EQ(LogLines()[2], u"Error .: Opened " + Path("held.txt") + u" -");
    EXPECT_EQ(LogLines()[3], u"Error .: " + file.m_strError);
    exact = file.m_strError == u"File locked for at least 400 ms";
  }
  EXPECT_TRUE(exact);
}

TEST_F(TextFileTest, WritesCrLfBetweenLinesAndNoneAfterTheLast) {
  struct {
    CStringArray lines;
    std::string bytes;
  } cases[] = {
      {{u"x", u"y"}, "x\r\ny"},
      {{}, ""},
      {{u""}, ""},
      {{u"a", u""}, "a\r\n"},
      // Characters outside the code page become its default character.
      {{u"\u00e9\u20ac\u0416\U0001F600"}, "\xe9\x80??"},
  };
  for (const auto& c : cases) {
    CTextFile file(Path("out.txt"));
    file.WriteLines(c.lines);
    EXPECT_EQ(file.m_bOK, 1);
    EXPECT_EQ(Get("out.txt"), c.bytes);
  }
  struct stat st {};
  ASSERT_EQ(::stat((m_dir / "out.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TextFileTest, WritesAnEmptyLineInPlaceOfAnOverlongOne) {
  CStringArray lines{u"a", CString(u'x', 65536), CString(u'y', 65537), u"b"};
  CTextFile file(Path("long.txt"));
  file.WriteLines(lines);
  EXPECT_EQ(file.m_bOK, 1);
  EXPECT_EQ(Get("long.txt"), "a\r\n" + std::string(65536, 'x') + "\r\n\r\nb");
}

TEST_F(TextFileTest, LargeWritesRoundTrip) {
  // Many lines of varied length cross every flush of the write buffer.
  CStringArray lines;
  for (int i = 0; i < 3000; ++i) lines.push_back(CString(static_cast<char16_t>(u'a' + i % 26), (i * 37) % 700));
  lines.push_back(CString(u'z', 65536));
  lines.push_back(CString(u'q', 65535));
  CTextFile writer(Path("many.txt"));
  writer.WriteLines(lines);
  ASSERT_EQ(writer.m_bOK, 1);
  CTextFile reader(Path("many.txt"));
  CStringArray back;
  reader.ReadLines(back);
  // Empty lines survive except a trailing one, which has no line end to read.
  EXPECT_EQ(back, lines);
}

TEST_F(TextFileTest, FailedCreateIsLoggedAndReported) {
  CTextFile file(Path("no-such-folder/out.txt"));
  file.WriteLines({u"x"});
  EXPECT_EQ(file.m_bOK, 0);
  EXPECT_FALSE(file.m_strError.IsEmpty());
  ASSERT_EQ(LogLines().size(), 2u);
  EXPECT_EQ(LogLines()[0], u"Error .: Error creating " + Path("no-such-folder/out.txt"));

  // A file held by another writer cannot be created over.
  Put("busy.txt", "keep");
  CFile holder;
  ASSERT_TRUE(holder.Open(Path("busy.txt"), CFile::modeRead | CFile::shareDenyNone));
  CTextFile busy(Path("busy.txt"));
  busy.WriteLines({u"x"});
  EXPECT_EQ(busy.m_bOK, 0);
  EXPECT_EQ(Get("busy.txt"), "keep");
}

}  // namespace

namespace {

// A read or a write that fails once the file is open: logged with the path
// (and, for a write, the bytes the buffer held), m_bOK 0, the description
// kept.
TEST_F(TextFileTest, FailedReadOrWriteIsLoggedAndReported) {
  // The process's own memory file opens for reading, but its first page is
  // never mapped, so the read fails.
  CTextFile reader(u"/proc/self/mem");
  CStringArray lines{u"stale"};
  reader.ReadLines(lines);
  EXPECT_EQ(reader.m_bOK, 0);
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(reader.m_strError.IsEmpty());
  ASSERT_EQ(LogLines().size(), 2u);
  EXPECT_EQ(LogLines()[0], u"Error .: Error reading from /proc/self/mem -");
  EXPECT_EQ(LogLines()[1], u"Error .: " + reader.m_strError);

  // A device that takes no data: the last write carries the 4 bytes x CR LF y.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  GetMainLog().StartCapture(FALSE);
  CTextFile writer(u"/dev/full");
  writer.WriteLines({u"x", u"y"});
  EXPECT_EQ(writer.m_bOK, 0);
  EXPECT_FALSE(writer.m_strError.IsEmpty());
  ASSERT_EQ(LogLines().size(), 2u);
  EXPECT_EQ(LogLines()[0], u"Error .: Error writing 4 bytes to /dev/full -");
  EXPECT_EQ(LogLines()[1], u"Error .: " + writer.m_strError);
}

}  // namespace
