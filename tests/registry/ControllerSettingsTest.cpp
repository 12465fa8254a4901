#include "support/ControllerSettings.h"

#include "platform/Module.h"
#include "support/RegistryKey.h"
#include "tests/registry/RegistryFixture.h"

namespace {

class ControllerSettings : public RegistryFixture {
 protected:
  void Settings(const std::string& lines) {
    WriteFile("Windows Registry Editor Version 5.00\n\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvox AG\\KORCredFlow\\Controller\\Settings]\n" + lines);
  }
  static CString ModuleDir() {
    CString exe = GetModuleFileName();
    return exe.Left(exe.ReverseFind(u'/') + 1);
  }
};

TEST_F(ControllerSettings, NoSettingsKeyMeansEverythingOffAndTheDefaultScripts) {
  for (int s : {SETTING_TEST_MODE, SETTING_VALIDATION, SETTING_VERBOSE, SETTING_VERBOSE_ON_ERROR}) {
    EXPECT_FALSE(CControllerSettings::IsOn(s)) << s;
  }
  EXPECT_EQ(CControllerSettings::GetMainScriptFile(), ModuleDir() + u"Scripts/Main_Analysis.txt");
  EXPECT_EQ(CControllerSettings::GetValidationScriptFile(), ModuleDir() + u"Scripts/Pwd_Validation.txt");
  EXPECT_EQ(CControllerSettings::ReadString(CControllerSettings::kLogfileFolder, u"dflt"), u"dflt");
  EXPECT_EQ(CControllerSettings::ReadDWORD(CControllerSettings::kScriptMain, 3), 3u);
}

TEST_F(ControllerSettings, IsOnMeansPresentAndNonzero) {
  Settings("\"Settings m_nVerbose\"=dword:00000005\n"
           "\"Settings m_bTestMode\"=dword:00000000\n"
           "\"Settings m_bValidation\"=\"x\"\n"
           "\"Settings m_bVerboseOnError\"=hex:00,00,00,00,01\n");
  EXPECT_TRUE(CControllerSettings::IsOn(SETTING_VERBOSE)) << "5 counts as on";
  EXPECT_FALSE(CControllerSettings::IsOn(SETTING_TEST_MODE));
  EXPECT_TRUE(CControllerSettings::IsOn(SETTING_VALIDATION)) << "types are not examined";
  EXPECT_FALSE(CControllerSettings::IsOn(SETTING_VERBOSE_ON_ERROR)) << "only the first 4 bytes count";
  EXPECT_FALSE(CControllerSettings::IsOn(4));
  EXPECT_FALSE(CControllerSettings::IsOn(-1));
  EXPECT_EQ(CControllerSettings::ReadDWORD(CControllerSettings::kValidation, 0), 0x78u);
}

struct ScriptCase {
  const char* index;  // dword text, or null for none
  const char16_t* expected;  // null: the default file
};

TEST_F(ControllerSettings, ScriptIndexChoosesAmongFiveAndFallsBackToTheDefault) {
  const ScriptCase cases[] = {
      {nullptr, u"/s/main0.pl"},
      {"00000001", u"/s/main1.pl"},
      {"00000002", nullptr},  // strMain2 empty: the default even though strMain0 is set
      {"00000007", u"/s/main0.pl"},
      {"ffffffff", u"/s/main0.pl"},
      {"00000004", u"/s/main4.pl"},
  };
  for (const ScriptCase& c : cases) {
    std::string lines = "\"Settings strMain0\"=\"/s/main0.pl\"\n\"Settings strMain1\"=\"/s/main1.pl\"\n"
                        "\"Settings strMain2\"=\"\"\n\"Settings strMain4\"=\"/s/main4.pl\"\n";
    if (c.index) lines += std::string("\"Settings m_nScriptMain\"=dword:") + c.index + "\n";
    Settings(lines);
    CString want = c.expected ? CString(c.expected) : ModuleDir() + u"Scripts/Main_Analysis.txt";
    EXPECT_EQ(CControllerSettings::GetMainScriptFile(), want) << (c.index ? c.index : "none");
  }
  Settings("\"Settings m_nScriptMain\"=dword:00000007\n");
  EXPECT_EQ(CControllerSettings::GetMainScriptFile(), ModuleDir() + u"Scripts/Main_Analysis.txt");
  Settings("\"Settings m_nScriptValid\"=dword:00000003\n\"Settings strValidation3\"=\"/v3.pl\"\n"
           "\"Settings strMain3\"=\"/m3.pl\"\n");
  EXPECT_EQ(CControllerSettings::GetValidationScriptFile(), u"/v3.pl");
  EXPECT_EQ(CControllerSettings::GetMainScriptFile(), ModuleDir() + u"Scripts/Main_Analysis.txt");
}

TEST_F(ControllerSettings, TextsAreCutToTheBufferAndLongerValuesYieldTheDefault) {
  std::string fits(511, 'a'), tooLong(600, 'c');
  // 512 characters and no terminator: exactly the buffer's 1024 bytes.
  std::string exact = "hex(1):62,00";
  for (int i = 1; i < 512; ++i) exact += ",62,00";
  Settings("\"fits\"=\"" + fits + "\"\n\"exact\"=" + exact + "\n\"long\"=\"" + tooLong + "\"\n");
  EXPECT_EQ(CControllerSettings::ReadString(u"fits", u"d").GetLength(), 511);
  EXPECT_EQ(CControllerSettings::ReadString(u"exact", u"d"), CString(std::u16string(511, u'b')));
  EXPECT_EQ(CControllerSettings::ReadString(u"long", u"d"), u"d") << "1202 bytes do not fit the 1024-byte buffer";
}

TEST_F(ControllerSettings, AChangedValueTakesEffectAtTheNextRead) {
  Settings("\"Settings m_bTestMode\"=dword:00000000\n");
  EXPECT_FALSE(CControllerSettings::IsOn(SETTING_TEST_MODE));
  Settings("\"Settings m_bTestMode\"=dword:00000001\n");
  EXPECT_TRUE(CControllerSettings::IsOn(SETTING_TEST_MODE));
  // Deleting and remaking the key does not leave the shared handle stale.
  WriteFile("Windows Registry Editor Version 5.00\n");
  EXPECT_FALSE(CControllerSettings::IsOn(SETTING_TEST_MODE));
  Settings("\"Settings m_bTestMode\"=dword:00000001\n");
  EXPECT_TRUE(CControllerSettings::IsOn(SETTING_TEST_MODE));
  // A broken file reads as defaults.
  WriteFile("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\n");
  EXPECT_FALSE(CControllerSettings::IsOn(SETTING_TEST_MODE));
}

}  // namespace
