// Private files and folders on both sides: what is made private reads back,
// what others may use is refused, and emptying a folder leaves it.
#include "platform/PrivateFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <fstream>

#include "platform/Folder.h"
#include "platform/Text.h"

namespace fs = std::filesystem;

namespace {

CString Native(const fs::path& p) { return FromUtf8(p.string()); }

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_base = fs::temp_directory_path() / ("credflow-private-" + std::to_string(std::random_device()()) + "-" +
                                          std::to_string(reinterpret_cast<std::uintptr_t>(this) & 0xFFFF));
    fs::create_directories(m_base);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_base, ec);
  }
  fs::path m_base;
};

TEST_F(PrivateFileTest, AFileWrittenPrivatelyReadsBackAndAnOpenOneIsRefused) {
  const fs::path folder = m_base / "work";
  CString strError;
  ASSERT_TRUE(EnsurePrivateDirectory(Native(folder), strError)) << ToUtf8(strError);
  EXPECT_TRUE(IsPrivateDirectory(Native(folder)));
  // Made again: it stands as it is.
  ASSERT_TRUE(EnsurePrivateDirectory(Native(folder), strError)) << ToUtf8(strError);

  const CString strKeys = Native(folder / "keys");
  ASSERT_TRUE(WritePrivateFile(strKeys, "k1\nk2\n", 6, strError)) << ToUtf8(strError);
  // Written again: replaced, still private.
  ASSERT_TRUE(WritePrivateFile(strKeys, "k3\n", 3, strError)) << ToUtf8(strError);
  std::string bytes;
  ASSERT_EQ(1, ReadPrivateFile(strKeys, 100, bytes, strError)) << ToUtf8(strError);
  EXPECT_EQ("k3\n", bytes);
  EXPECT_EQ(-1, ReadPrivateFile(strKeys, 2, bytes, strError));
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(0, ReadPrivateFile(Native(folder / "missing"), 100, bytes, strError));

  // A file made the ordinary way outside a private folder may be read by
  // others (mode 0644; an inherited list on Windows).
  const fs::path open = m_base / "open-keys";
  std::ofstream(open) << "k4\n";
  strError.Empty();
  EXPECT_EQ(-1, ReadPrivateFile(Native(open), 100, bytes, strError));
  EXPECT_FALSE(strError.IsEmpty());
  EXPECT_TRUE(bytes.empty());
  // And so may a folder made so.
  fs::create_directories(m_base / "open-folder");
  EXPECT_FALSE(IsPrivateDirectory(Native(m_base / "open-folder")));
  EXPECT_FALSE(EnsurePrivateDirectory(Native(m_base / "open-folder"), strError));
}

TEST_F(PrivateFileTest, EmptyingAFolderRemovesItsFilesAndKeepsIt) {
  const fs::path folder = m_base / "session";
  CString strError;
  ASSERT_TRUE(EnsurePrivateDirectory(Native(folder), strError)) << ToUtf8(strError);
  for (const char* name : {"a.txt", "b.bat"}) ASSERT_TRUE(WritePrivateFile(Native(folder / name), "x", 1, strError));
  EXPECT_TRUE(EmptyFolder(Native(folder)));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_FALSE(EmptyFolder(Native(m_base / "missing")));
  EXPECT_TRUE(RemoveFolderAndFiles(Native(folder)));
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
