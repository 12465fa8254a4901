// CFolderHandle on both sides: a private folder opened once, files made new
// in it and read back, a file replaced whole, subfolders made, listed and
// removed with what they hold, and a folder others may use refused.
#include "platform/FolderHandle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <fstream>

#include "platform/PrivateFile.h"
#include "platform/Text.h"

namespace fs = std::filesystem;

namespace {

class FolderHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_base = fs::temp_directory_path() / ("credflow-folder-" + std::to_string(std::random_device()()));
    fs::create_directories(m_base);
    CString strError;
    ASSERT_TRUE(EnsurePrivateDirectory(Native(m_base / "work"), strError)) << ToUtf8(strError);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_base, ec);
  }
  static CString Native(const fs::path& p) { return FromUtf8(fs::absolute(p).make_preferred().string()); }
  fs::path m_base;
};

TEST_F(FolderHandleTest, WorkInsideTheOpenFolderGoesByNameAndLeavesNothing) {
  CFolderHandle work;
  CString strError;
  ASSERT_TRUE(work.OpenSecure(Native(m_base / "work"), strError)) << ToUtf8(strError);
  CFolderHandle session;
  ASSERT_TRUE(work.CreateUniqueSubfolder(u"session-", session, strError)) << ToUtf8(strError);
#ifdef _WIN32
  // Held open: the folder cannot be renamed away and replaced.
  std::error_code ec;
  fs::rename(m_base / "work", m_base / "moved", ec);
  EXPECT_TRUE(ec);
#endif
  EXPECT_EQ(0, session.GetName().Find(u"session-"));
  EXPECT_EQ(CStringArray{session.GetName()}, work.ListSubfolders(u"session-"));

  ASSERT_TRUE(session.WriteNewFile(u"script.txt", "print 1;\n", 9, strError)) << ToUtf8(strError);
  // Made new: an existing name is not written through.
  EXPECT_FALSE(session.WriteNewFile(u"script.txt", "x", 1, strError));
  std::string bytes;
  bool bTruncated = true;
  ASSERT_EQ(1, session.ReadFile(u"script.txt", 100, bytes, bTruncated, strError)) << ToUtf8(strError);
  EXPECT_EQ("print 1;\n", bytes);
  EXPECT_FALSE(bTruncated);
  ASSERT_EQ(1, session.ReadFile(u"script.txt", 5, bytes, bTruncated, strError));
  EXPECT_EQ("print", bytes);
  EXPECT_TRUE(bTruncated);
  EXPECT_EQ(0, session.ReadFile(u"missing.txt", 100, bytes, bTruncated, strError));
  for (const char16_t* name : {u"../x", u"a/b", u"..", u""})
    EXPECT_FALSE(session.WriteNewFile(name, "x", 1, strError)) << ToUtf8(CString(name));

  ASSERT_TRUE(work.ReplaceFile(u"times", "a\n", 2, strError)) << ToUtf8(strError);
  ASSERT_TRUE(work.ReplaceFile(u"times", "b\n", 2, strError)) << ToUtf8(strError);
  ASSERT_EQ(1, work.ReadFile(u"times", 100, bytes, bTruncated, strError));
  EXPECT_EQ("b\n", bytes);

  // Updated in place through a handle kept open.
  const NativeHandle hTimes = work.OpenFileForUpdate(u"times", strError);
  ASSERT_NE(kInvalidNativeHandle, hTimes) << ToUtf8(strError);
  EXPECT_TRUE(WriteFileAt(hTimes, 1, "c", 1));
  CloseNativeHandle(hTimes);
  ASSERT_EQ(1, work.ReadFile(u"times", 100, bytes, bTruncated, strError));
  EXPECT_EQ("bc", bytes);

  const NativeHandle h = session.CreateNewFile(u"output.txt", strError);
  ASSERT_NE(kInvalidNativeHandle, h) << ToUtf8(strError);
  CloseNativeHandle(h);
  EXPECT_TRUE(session.DeleteFile(u"output.txt"));
  const CString strName = session.GetName();
  session.Close();
  EXPECT_TRUE(work.RemoveSubfolder(strName));
  EXPECT_TRUE(work.ListSubfolders(u"session-").empty());
  EXPECT_TRUE(work.DeleteFile(u"times"));
  EXPECT_TRUE(fs::is_empty(m_base / "work"));
}

TEST_F(FolderHandleTest, AFolderOthersMayUseIsNotOpened) {
  fs::create_directories(m_base / "open");
  fs::permissions(m_base / "open", fs::perms::all);
  CFolderHandle folder;
  CString strError;
  EXPECT_FALSE(folder.OpenSecure(Native(m_base / "open"), strError));
  EXPECT_FALSE(strError.IsEmpty());
  EXPECT_FALSE(folder.IsOpen());
  EXPECT_FALSE(folder.OpenSecure(Native(m_base / "missing"), strError));
}

}  // namespace
