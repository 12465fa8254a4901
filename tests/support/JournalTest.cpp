#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/Text.h"
#include "support/Journal.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

CSealKey KeyOf(char c) {
  CSealKey key;
  const std::string bytes(kSealKeyBytes, c);
  key.Set(bytes.data());
  return key;
}

std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes; }

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("credflow-journal-" + std::to_string(std::random_device()()));
    fs::create_directories(m_dir);
    m_path = m_dir / "state.journal";
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // Writes the records into a new journal and closes it.
  void Make(const std::vector<std::string>& records) {
    CJournal j(Path(), m_key);
    std::vector<std::string> got;
    CString strReport, strError;
    ASSERT_TRUE(j.Open(got, strReport, strError)) << ToUtf8(strError);
    for (const std::string& r : records) ASSERT_TRUE(j.Append(r, strError)) << ToUtf8(strError);
  }
  std::vector<std::string> Reopen(CString& strReport, CSealKey key) {
    CJournal j(Path(), key);
    std::vector<std::string> got;
    CString strError;
    EXPECT_TRUE(j.Open(got, strReport, strError)) << ToUtf8(strError);
    return got;
  }
  std::vector<std::string> Reopen(CString& strReport) { return Reopen(strReport, m_key); }
  size_t AsideCount() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(m_dir))
      n += e.path().filename().string().find(".damaged") != std::string::npos;
    return n;
  }
  CString Path() const { return FromUtf8(m_path.string()); }

  fs::path m_dir, m_path;
  CSealKey m_key = KeyOf('j');
};

const std::vector<std::string> kThree = {"put 1 alice Pw-One", "put 2 bob Pw-Two", std::string("del 1\0x", 7)};

TEST_F(JournalTest, GivesBackWhatWasAppendedInOrderAndHidesIt) {
  Make(kThree);
  EXPECT_EQ(Bytes(m_path).find("Pw-"), std::string::npos);
  CString strReport;
  EXPECT_EQ(Reopen(strReport), kThree);
  EXPECT_TRUE(strReport.IsEmpty()) << ToUtf8(strReport);
  std::vector<std::string> read;
  EXPECT_EQ(CJournal::Read(Path(), m_key, read, strReport), 1);
  EXPECT_EQ(read, kThree);
  EXPECT_EQ(CJournal::Read(FromUtf8((m_dir / "none").string()), m_key, read, strReport), 0);
#ifndef _WIN32
  EXPECT_EQ(fs::status(m_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// A crash in the middle of an append leaves any prefix of the last record:
// every one of them is dropped, reported, and the journal goes on.
TEST_F(JournalTest, TornLastRecordIsDroppedAtEveryCutAndAppendsGoOn) {
  Make({kThree[0], kThree[1]});
  const std::string two = Bytes(m_path);
  Make({kThree[2]});  // a third record appended to the same file
  const std::string whole = Bytes(m_path);
  ASSERT_GT(whole.size(), two.size());
  for (size_t cut = two.size() + 1; cut < whole.size(); ++cut) {
    Put(m_path, whole.substr(0, cut));
    CString strReport;
    EXPECT_EQ(Reopen(strReport), (std::vector<std::string>{kThree[0], kThree[1]})) << "cut at " << cut;
    EXPECT_NE(ToUtf8(strReport).find("cut short at the end"), std::string::npos) << ToUtf8(strReport);
    EXPECT_EQ(Bytes(m_path), two) << "the torn bytes are gone from the file";
  }
  Make({"after"});
  CString strReport;
  EXPECT_EQ(Reopen(strReport), (std::vector<std::string>{kThree[0], kThree[1], "after"}));
  EXPECT_EQ(AsideCount(), 0u);
}

TEST_F(JournalTest, DamageBeforeTheEndSetsTheFileAsideAndKeepsWhatCameBefore) {
  Make(kThree);
  const std::string whole = Bytes(m_path);
  struct Case {
    const char* pszWhat;
    std::string bytes;
    CSealKey key;
    std::vector<std::string> kept;
  } cases[] = {
      // The second record's cipher text changed (the header is 52 bytes, the
      // first record 4 + 18 + 28).
      {"flipped", whole.substr(0, 120) + char(whole[120] ^ 1) + whole.substr(121), m_key, {kThree[0]}},
      {"another key", whole, KeyOf('x'), {}},
      {"not a journal", "KORRETRY old format", m_key, {}},
      {"records swapped",
       whole.substr(0, 52) + whole.substr(102, 48) + whole.substr(52, 50) + whole.substr(150),
       m_key,
       {}},
  };
  size_t nAside = 0;
  for (Case& c : cases) {
    Put(m_path, c.bytes);
    CString strReport;
    EXPECT_EQ(Reopen(strReport, c.key), c.kept) << c.pszWhat;
    EXPECT_NE(ToUtf8(strReport).find("set aside as"), std::string::npos) << c.pszWhat << ": " << ToUtf8(strReport);
    EXPECT_EQ(AsideCount(), ++nAside) << c.pszWhat << ": kept, never overwritten";
    CString strAgain;
    EXPECT_EQ(Reopen(strAgain, c.key), c.kept) << c.pszWhat << ": the new file is whole";
    EXPECT_TRUE(strAgain.IsEmpty()) << ToUtf8(strAgain);
  }
}

TEST_F(JournalTest, RewriteKeepsOnlyTheLiveRecordsAndAppendsFollowIt) {
  std::vector<std::string> many;
  for (int i = 0; i < 200; ++i) many.push_back("put " + std::to_string(i) + std::string(100, 'x'));
  CJournal j(Path(), m_key);
  std::vector<std::string> got;
  CString strReport, strError;
  ASSERT_TRUE(j.Open(got, strReport, strError));
  for (const std::string& r : many) ASSERT_TRUE(j.Append(r, strError));
  const auto nBefore = j.GetFileBytes();
  EXPECT_EQ(j.GetRecordCount(), 200u);
  ASSERT_TRUE(j.Rewrite({"live 1", "live 2"}, strError)) << ToUtf8(strError);
  EXPECT_EQ(j.GetRecordCount(), 2u);
  EXPECT_LT(j.GetFileBytes(), nBefore / 50);
  ASSERT_TRUE(j.Append("live 3", strError)) << ToUtf8(strError);
  CString strRead;
  std::vector<std::string> read;
  EXPECT_EQ(CJournal::Read(Path(), m_key, read, strRead), 1);
  EXPECT_EQ(read, (std::vector<std::string>{"live 1", "live 2", "live 3"}));
  EXPECT_TRUE(strRead.IsEmpty());
}

TEST_F(JournalTest, SecondWriterIsRefusedWhileAReaderMayLook) {
  CJournal first(Path(), m_key);
  std::vector<std::string> got;
  CString strReport, strError;
  ASSERT_TRUE(first.Open(got, strReport, strError));
  ASSERT_TRUE(first.Append("one", strError));
  CJournal second(Path(), m_key);
  EXPECT_FALSE(second.Open(got, strReport, strError));
  EXPECT_NE(ToUtf8(strError).find("in use"), std::string::npos) << ToUtf8(strError);
  std::vector<std::string> read;
  EXPECT_EQ(CJournal::Read(Path(), m_key, read, strReport), 1);
  EXPECT_EQ(read, std::vector<std::string>{"one"});
}

#ifndef _WIN32
TEST_F(JournalTest, FifoOrLinkAtThePathIsRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo(m_path.c_str(), 0600), 0);
  CJournal j(Path(), m_key);
  std::vector<std::string> got;
  CString strReport, strError;
  EXPECT_FALSE(j.Open(got, strReport, strError));
  EXPECT_NE(ToUtf8(strError).find("not a regular file"), std::string::npos) << ToUtf8(strError);
  fs::remove(m_path);
  Put(m_dir / "target", "x");
  fs::create_symlink(m_dir / "target", m_path);
  EXPECT_FALSE(j.Open(got, strReport, strError));
  EXPECT_EQ(Bytes(m_dir / "target"), "x");
}
#endif

}  // namespace
