// A private registry file in a fresh folder for each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/Registry.h"
#include "platform/Text.h"

class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "credflow-reg-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    m_dir = tmpl;
    m_file = (m_dir / "registry.reg").string();
    RegSetFilePath(FromUtf8(m_file));
  }
  void TearDown() override {
    RegSetFilePath(FromUtf8((m_dir / "gone.reg").string()));
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

  void WriteFile(const std::string& bytes) const { WriteFileAt(m_file, bytes); }
  static void WriteFileAt(const std::string& path, const std::string& bytes) {
    // Written beside and renamed, as a well-behaved writer would.
    std::string tmp = path + ".test";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << bytes;
    }
    std::filesystem::rename(tmp, path);
  }
  std::string ReadFile() const {
    std::ifstream f(m_file, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::filesystem::path m_dir;
  std::string m_file;
};

// Registry data of a text, as a REG_SZ holds it.
inline std::vector<BYTE> SzBytes(std::u16string_view s) {
  std::vector<BYTE> b;
  for (char16_t c : s) {
    b.push_back(static_cast<BYTE>(c & 0xFF));
    b.push_back(static_cast<BYTE>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}
