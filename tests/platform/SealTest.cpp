#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/Seal.h"
#include "platform/Text.h"

namespace fs = std::filesystem;

namespace {

CSealKey KeyOf(char c) {
  CSealKey key;
  const std::string bytes(kSealKeyBytes, c);
  key.Set(bytes.data());
  return key;
}

TEST(Seal, OpensOnlyWithItsKeyAndDataAndUnchanged) {
  const CSealKey key = KeyOf('k');
  const std::string plain = "ChangePassword(\"alice\", \"Pw-1\");";
  std::string sealed, again;
  CString strError;
  ASSERT_TRUE(SealBytes(key, "entry 7", 7, plain.data(), plain.size(), sealed, strError)) << ToUtf8(strError);
  EXPECT_EQ(sealed.size(), plain.size() + kSealOverheadBytes);
  EXPECT_EQ(sealed.find("alice"), std::string::npos);
  ASSERT_TRUE(SealBytes(key, "entry 7", 7, plain.data(), plain.size(), again, strError));
  EXPECT_NE(sealed, again) << "every block has a nonce of its own";

  std::string out;
  ASSERT_TRUE(OpenSealed(key, "entry 7", 7, sealed.data(), sealed.size(), out));
  EXPECT_EQ(out, plain);
  EXPECT_FALSE(OpenSealed(KeyOf('K'), "entry 7", 7, sealed.data(), sealed.size(), out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(OpenSealed(key, "entry 8", 7, sealed.data(), sealed.size(), out));
  EXPECT_FALSE(OpenSealed(key, "entry 7", 7, sealed.data(), sealed.size() - 1, out));
  EXPECT_FALSE(OpenSealed(key, "entry 7", 7, sealed.data(), kSealOverheadBytes - 1, out));
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string flipped = sealed;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x20);
    EXPECT_FALSE(OpenSealed(key, "entry 7", 7, flipped.data(), flipped.size(), out)) << "byte " << i;
  }
  // An empty plain text is sealed too (a journal's header proves its key so).
  ASSERT_TRUE(SealBytes(key, "h", 1, nullptr, 0, sealed, strError));
  EXPECT_TRUE(OpenSealed(key, "h", 1, sealed.data(), sealed.size(), out));
  EXPECT_FALSE(OpenSealed(KeyOf('x'), "h", 1, sealed.data(), sealed.size(), out));
  CSealKey none;
  EXPECT_FALSE(SealBytes(none, "h", 1, "p", 1, sealed, strError));
}

class SealKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("credflow-seal-" + std::to_string(std::random_device()()));
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  CString Path() const { return FromUtf8((m_dir / "test.key").string()); }
  fs::path m_dir;
};

TEST_F(SealKeyFile, IsMadeOnceAndKeptPrivately) {
  CSealKey key, again;
  CString strError;
  EXPECT_EQ(LoadSealKey(Path(), key, strError), 0);
  ASSERT_TRUE(LoadOrCreateSealKey(Path(), key, strError)) << ToUtf8(strError);
  ASSERT_TRUE(LoadOrCreateSealKey(Path(), again, strError)) << ToUtf8(strError);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.Bytes()), kSealKeyBytes),
            std::string(reinterpret_cast<const char*>(again.Bytes()), kSealKeyBytes));
  size_t nFiles = 0;
  for (const auto& e : fs::directory_iterator(m_dir)) nFiles += e.is_regular_file();
  EXPECT_EQ(nFiles, 1u) << "no temporary file stays";
#ifndef _WIN32
  EXPECT_EQ(fs::status(m_dir / "test.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(m_dir / "test.key", fs::perms::group_read, fs::perm_options::add);
  EXPECT_EQ(LoadSealKey(Path(), key, strError), -1);
  EXPECT_FALSE(LoadOrCreateSealKey(Path(), key, strError)) << "a key others may read is not used";
  fs::permissions(m_dir / "test.key", fs::perms::group_read, fs::perm_options::remove);
#endif
  // A damaged key is refused, never replaced by a new one.
  { std::ofstream(m_dir / "test.key", std::ios::binary | std::ios::trunc) << "short"; }
  EXPECT_FALSE(LoadOrCreateSealKey(Path(), key, strError));
  EXPECT_FALSE(key.IsSet());
  EXPECT_EQ(fs::file_size(m_dir / "test.key"), 5u);
}

}  // namespace
