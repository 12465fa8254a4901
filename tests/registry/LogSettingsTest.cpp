// The log's use of the registry: the folder setting, the product key's
// "Common-Logfile", verbose-on-error, and the report of a broken file.
#include <unistd.h>

#include "log/LogFile.h"
#include "support/ControllerSettings.h"
#include "support/RegistryKey.h"
#include "tests/registry/RegistryFixture.h"

namespace {

class LogSettings : public RegistryFixture {
 protected:
  void Settings(const std::string& lines) {
    WriteFile("Windows Registry Editor Version 5.00\n\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvox AG\\KORCredFlow\\Controller\\Settings]\n" + lines);
  }
  static std::string Quoted(const std::filesystem::path& p) {
    std::string s = p.string(), out = "\"";
    for (char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  static std::string Slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void TearDown() override {
    RegSetProblemHandler(nullptr);
    RegistryFixture::TearDown();
  }
  static CString ModuleDir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return FromUtf8(s.substr(0, s.rfind('/') + 1));
  }
};

TEST_F(LogSettings, OpenUsesTheFolderSettingAndPublishesThePath) {
  std::filesystem::path logs = m_dir / "logs";
  std::filesystem::create_directory(logs);
  Settings("\"Settings LogfileFolder\"=" + Quoted(logs) + "\n");
  CLogFile log;
  log.Open(FALSE, TRUE, TRUE, u"KOR CredFlow Logfile.txt", u"KOR CredFlow Logfile", u"txt");
  ASSERT_TRUE(log.IsOpen());
  CString want = FromUtf8((logs / "KOR CredFlow Logfile.txt").string());
  EXPECT_EQ(log.GetPath(), want);
  CRegHandle h;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, KEY_READ, h.Receive()), ERROR_SUCCESS);
  char16_t buf[1024] = {};
  DWORD cb = sizeof buf, type = 0;
  ASSERT_EQ(RegQueryValueExW(h.Get(), kCommonLogfileValue, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(CString(buf), want);
  EXPECT_EQ(cb, 2u * (static_cast<DWORD>(want.GetLength()) + 1));
  EXPECT_TRUE(GetProductRegistryKey().IsBound());
  log.Close();
}

TEST_F(LogSettings, AFolderThatCannotBeUsedIsIgnored) {
  std::filesystem::path file = m_dir / "plain-file";
  std::ofstream(file) << "x";
  for (const std::filesystem::path& p : {m_dir / "missing", file}) {
    Settings("\"Settings LogfileFolder\"=" + Quoted(p) + "\n");
    EXPECT_EQ(CLogFile::ChooseFolder(), ModuleDir()) << p;
  }
  // A folder without the trailing separator gets one.
  Settings("\"Settings LogfileFolder\"=" + Quoted(m_dir) + "\n");
  EXPECT_EQ(CLogFile::ChooseFolder(), FromUtf8(m_dir.string() + "/"));
  if (geteuid() != 0) {
    std::filesystem::path ro = m_dir / "read-only";
    std::filesystem::create_directory(ro);
    std::filesystem::permissions(ro, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    Settings("\"Settings LogfileFolder\"=" + Quoted(ro) + "\n");
    EXPECT_EQ(CLogFile::ChooseFolder(), ModuleDir());
  }
}

TEST_F(LogSettings, AnErrorInACaptureKeepsTheDetailOnlyWhenVerboseOnErrorIsOn) {
  for (bool on : {false, true}) {
    Settings(on ? "\"Settings m_bVerboseOnError\"=dword:00000001\n" : "");
    CLogFile conn;
    conn.SetBuffered(TRUE);
    conn.StartCapture(FALSE);
    conn.Write(u"summary");
    conn.WriteDetail(u"detail");
    conn.WriteError(u"failed");
    conn.EndCapture();
    CStringArray want = on ? CStringArray{u"summary", u"detail", u"Error .: failed"}
                           : CStringArray{u"summary", u"Error .: failed"};
    EXPECT_EQ(conn.GetBuffer(), want) << on;

    CLogFile other;
    other.SetVerbose(TRUE);
    EXPECT_EQ(other.IsVerbose(), on ? TRUE : FALSE);
    other.SetVerbose(FALSE);
    EXPECT_FALSE(other.IsVerbose());
  }
}

TEST_F(LogSettings, ABrokenRegistryFileIsReportedOnceInTheMainLog) {
  std::filesystem::path logs = m_dir / "logs";
  std::filesystem::create_directory(logs);
  Settings("\"Settings LogfileFolder\"=" + Quoted(logs) + "\n");
  CLogFile& main = GetMainLog();
  main.Open(FALSE, TRUE, TRUE, u"main.txt", u"main", u"txt");
  ASSERT_TRUE(main.IsOpen());
  WriteFile("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"a\"=dword:1\nnonsense\n");
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(CControllerSettings::IsOn(SETTING_VERBOSE));
  main.Close();
  std::string text = Slurp(logs / "main.txt");
  std::string line = "Error .: The registry file cannot be used: " + m_file +
                     ", line 5: the line is neither a [key] nor a \"value\"=data line\r\n";
  size_t at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "reported once";
}

TEST_F(LogSettings, AProblemFoundBeforeTheLogOpensWaitsForIt) {
  WriteFile("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software]\n");
  EXPECT_EQ(CControllerSettings::ReadString(CControllerSettings::kLogfileFolder, u"none"), u"none");
  // The folder setting cannot be read: the log goes to the module folder.
  CLogFile& main = GetMainLog();
  CString name = FormatText(u"registry-test-%d.txt", static_cast<int>(getpid()));
  main.Open(FALSE, TRUE, TRUE, name, u"x", u"txt");
  ASSERT_TRUE(main.IsOpen());
  std::string path = ToUtf8(main.GetPath());
  EXPECT_EQ(main.GetPath(), ModuleDir() + name);
  main.Close();
  std::string text = Slurp(path);
  std::filesystem::remove(path);
  EXPECT_NE(text.find(", line 3: the key does not lie below HKEY_LOCAL_MACHINE"), std::string::npos) << text;
}

}  // namespace
