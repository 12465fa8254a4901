#include "platform/File.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Text.h"

namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = std::filesystem::temp_directory_path() /
            ("credflow-file-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  CString Path(const char* name) const { return FromUtf8((m_dir / name).string()); }

  std::filesystem::path m_dir;
};

TEST_F(FileTest, FolderIsNotOpenedAsAFile) {
  CFile f;
  CFileException e;
  EXPECT_FALSE(f.Open(FromUtf8(m_dir.string()), CFile::modeRead | CFile::shareDenyNone, &e));
  EXPECT_EQ(e.m_cause, CFileException::accessDenied);
  EXPECT_FALSE(f.IsOpen());
}

TEST_F(FileTest, WriterKeepsOthersOutAndReadersShare) {
  CFile writer;
  ASSERT_TRUE(writer.Open(Path("held.txt"), CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive));
  writer.Write("abc", 3);
  CFile other;
  CFileException e;
  EXPECT_FALSE(other.Open(Path("held.txt"), CFile::modeRead | CFile::shareDenyNone, &e));
  EXPECT_EQ(e.m_cause, CFileException::sharingViolation);
  // A create that meets the lock must not have emptied the holder's file.
  EXPECT_FALSE(other.Open(Path("held.txt"), CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive, &e));
  writer.Close();
  CFile r1, r2;
  ASSERT_TRUE(r1.Open(Path("held.txt"), CFile::modeRead | CFile::shareDenyNone));
  ASSERT_TRUE(r2.Open(Path("held.txt"), CFile::modeRead | CFile::shareDenyNone));
  char buf[8] = {};
  EXPECT_EQ(r1.Read(buf, sizeof buf), 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_F(FileTest, MissingFileIsReportedWithItsName) {
  CFile f;
  CFileException e;
  EXPECT_FALSE(f.Open(Path("missing.txt"), CFile::modeRead, &e));
  EXPECT_EQ(e.m_cause, CFileException::fileNotFound);
  EXPECT_NE(e.GetErrorMessage().Find(u"missing.txt"), -1);
}

}  // namespace
