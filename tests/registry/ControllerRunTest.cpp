// The controller itself on a registry: where its log goes, what it
// publishes, and what it says about a registry file it cannot parse. The
// usage run ("-?") opens the log as every run does, and ends at once.
#include <filesystem>

#include "support/RegistryKey.h"
#include "tests/common/ControllerRun.h"
#include "tests/registry/RegistryFixture.h"

namespace {

class ControllerRun : public RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    m_run.SetEnv("CREDFLOW_REGISTRY", m_file);
  }
  int RunUsage() {
    m_run.Start({"-?"});
    return m_run.Wait(std::chrono::seconds(60));
  }
  static std::string Slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The log files in a folder.
  static std::vector<std::filesystem::path> Logs(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> logs;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename().string().rfind("KOR CredFlow Logfile", 0) == 0) logs.push_back(e.path());
    }
    return logs;
  }
  CString CommonLogfile() {
    CRegHandle h;
    char16_t buf[512] = {};
    DWORD cb = sizeof buf - 2;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, KEY_READ, h.Receive()) != ERROR_SUCCESS ||
        RegQueryValueExW(h.Get(), kCommonLogfileValue, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb) !=
            ERROR_SUCCESS) {
      return u"(none)";
    }
    return buf;
  }

  CControllerRun m_run;
};

TEST_F(ControllerRun, LogGoesToTheFolderSettingAndItsPathIsPublished) {
  std::filesystem::create_directory(m_dir / "logs");
  for (const char* folder : {"logs", "missing"}) {
    WriteFile("Windows Registry Editor Version 5.00\n\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvox AG\\KORCredFlow\\Controller\\Settings]\n"
              "\"Settings LogfileFolder\"=\"" + (m_dir / folder).string() + "\"\n");
    ASSERT_EQ(RunUsage(), 0);
    std::filesystem::path where = std::string(folder) == "logs" ? m_dir / "logs" : m_run.Module();
    std::vector<std::filesystem::path> logs = Logs(where);
    ASSERT_EQ(logs.size(), 1u) << folder;
    EXPECT_EQ(CommonLogfile(), FromUtf8(logs[0].string())) << folder;
    std::filesystem::remove(logs[0]);
  }
}

TEST_F(ControllerRun, AnUnparseableRegistryIsNamedOnceInTheLogAndLeftAlone) {
  const std::string broken = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"a\"=dword:1\n\"b\"=dword\n";
  WriteFile(broken);
  ASSERT_EQ(RunUsage(), 0);
  std::vector<std::filesystem::path> logs = Logs(m_run.Module());
  ASSERT_EQ(logs.size(), 1u);
  std::string text = Slurp(logs[0]);
  const std::string line = "Error .: The registry file cannot be used: " + m_file +
                           ", line 5: the value data is neither \"text\", dword:, hex: nor -\r\n";
  size_t at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(line, at + 1), std::string::npos);
  EXPECT_EQ(ReadFile(), broken);
}

}  // namespace
