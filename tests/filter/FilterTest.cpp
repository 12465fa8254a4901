// The Windows client's portable parts on the registry stand-in: the edits of
// "Notification Packages", the client key read as the client's settings,
// and the spool entry's encoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/ChangeSpool.h"
#include "filter/ClientKey.h"
#include "filter/FilterSettings.h"
#include "filter/NotificationPackages.h"
#include "platform/Registry.h"
#include "tests/registry/RegistryFixture.h"

namespace {

class FilterRegistry : public RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    // The security authority's key is the system's: below HKLM, where no
    // program makes keys.
    WriteFile("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Lsa]\n");
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, kLsaKeyPath, m_lsa.Receive()), 0);
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, kClientKeyPath, m_client.Receive()), 0);
  }
  void SetPackages(const CStringArray& astr) {
    const std::vector<BYTE> data = MakeMultiString(astr);
    ASSERT_EQ(RegSetValueExW(m_lsa.Get(), kNotificationPackagesValue, 0, REG_MULTI_SZ, data.data(),
                             static_cast<DWORD>(data.size())),
              0);
  }
  CStringArray Packages() {
    CStringArray astr;
    EXPECT_EQ(ReadNotificationPackages(astr), 0);
    return astr;
  }
  void SetMulti(const char16_t* pszName, const CStringArray& astr) {
    const std::vector<BYTE> data = MakeMultiString(astr);
    ASSERT_EQ(RegSetValueExW(m_client.Get(), pszName, 0, REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size())),
              0);
  }
  void SetDword(const char16_t* pszName, DWORD dw) {
    const BYTE b[4] = {BYTE(dw), BYTE(dw >> 8), BYTE(dw >> 16), BYTE(dw >> 24)};
    ASSERT_EQ(RegSetValueExW(m_client.Get(), pszName, 0, REG_DWORD, b, 4), 0);
  }
  void SetText(const char16_t* pszName, std::u16string_view s, DWORD dwType = REG_SZ) {
    const std::vector<BYTE> b = SzBytes(s);
    ASSERT_EQ(RegSetValueExW(m_client.Get(), pszName, 0, dwType, b.data(), static_cast<DWORD>(b.size())), 0);
  }

  CRegHandle m_lsa, m_client;
};

TEST_F(FilterRegistry, InstallAndRemoveEditThePackageListExactlyAndOnce) {
  struct Case {
    CStringArray before;
    bool bAdd;
    CStringArray after;
    bool bChanged;
  };
  const std::vector<Case> cases = {
      {{u"scecli", u"rassfm"}, true, {u"scecli", u"rassfm", u"credflow-filter"}, true},
      {{u"scecli", u"credflow-filter", u"rassfm"}, true, {u"scecli", u"credflow-filter", u"rassfm"}, false},
      {{u"scecli", u"CREDFLOW-Filter"}, true, {u"scecli", u"CREDFLOW-Filter"}, false},
      {{}, true, {u"credflow-filter"}, true},
      {{u"scecli", u"credflow-filter", u"rassfm"}, false, {u"scecli", u"rassfm"}, true},
      {{u"credflow-filter", u"scecli", u"Credflow-Filter"}, false, {u"scecli"}, true},
      {{u"scecli", u"rassfm"}, false, {u"scecli", u"rassfm"}, false},
      {{u"credflow-filter"}, false, {}, true},
  };
  for (const Case& c : cases) {
    SetPackages(c.before);
    bool bChanged = false;
    const LONG n = c.bAdd ? AddNotificationPackage(kFilterPackageName, &bChanged)
                          : RemoveNotificationPackage(kFilterPackageName, &bChanged);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(bChanged, c.bChanged);
    EXPECT_EQ(Packages(), c.after);
  }
}

TEST_F(FilterRegistry, AMissingListIsMadeAndAListOfAnotherTypeIsLeftAlone) {
  bool bChanged = false;
  EXPECT_EQ(RemoveNotificationPackage(kFilterPackageName, &bChanged), 0);
  EXPECT_FALSE(bChanged);
  EXPECT_EQ(AddNotificationPackage(kFilterPackageName, &bChanged), 0);
  EXPECT_TRUE(bChanged);
  EXPECT_EQ(Packages(), CStringArray{u"credflow-filter"});

  const std::vector<BYTE> sz = SzBytes(u"scecli");
  ASSERT_EQ(RegSetValueExW(m_lsa.Get(), kNotificationPackagesValue, 0, REG_SZ, sz.data(), DWORD(sz.size())), 0);
  EXPECT_EQ(AddNotificationPackage(kFilterPackageName, &bChanged), static_cast<LONG>(ERROR_INVALID_DATA));
  EXPECT_FALSE(bChanged);
  DWORD dwType = 0;
  EXPECT_EQ(RegQueryValueExW(m_lsa.Get(), kNotificationPackagesValue, nullptr, &dwType, nullptr, nullptr), 0);
  EXPECT_EQ(dwType, REG_SZ);
}

TEST_F(FilterRegistry, TheClientKeyReadsAsTheClientsWords) {
  SetMulti(u"controller", {u"10.0.0.5", u"dc2.corp:7261"});
  SetDword(u"timeout", 12);
  SetDword(u"validate", 1);
  SetDword(u"validate-timeout", 4);
  SetText(u"unanswered", u"refuse");
  SetMulti(u"exclude", {u"svc-*", u"admin?"});
  SetMulti(u"include-group", {u"Staff"});
  SetText(u"domain", u"CORP");
  SetText(u"log", u"C:\\Logs\\client.log");
  SetText(u"spool", u"D:\\Spool");
  CFilterSettings settings;
  CStringArray astrProblems;
  LoadFilterSettings(settings, astrProblems);
  EXPECT_TRUE(astrProblems.empty()) << (astrProblems.empty() ? "" : ToUtf8(astrProblems[0]));
  EXPECT_EQ(settings.config.m_astrControllers, (CStringArray{u"10.0.0.5:7260", u"dc2.corp:7261"}));
  EXPECT_EQ(settings.config.m_dwTimeoutSeconds, 12u);
  EXPECT_TRUE(settings.bValidate);
  EXPECT_EQ(settings.dwValidateTimeout, 4u);
  EXPECT_FALSE(settings.config.m_bAcceptUnanswered);
  EXPECT_EQ(settings.config.m_astrExclude, (CStringArray{u"svc-*", u"admin?"}));
  EXPECT_EQ(settings.config.m_astrIncludeGroups, CStringArray{u"Staff"});
  EXPECT_EQ(settings.strSystem, u"CORP");
  EXPECT_EQ(settings.config.m_strLogFile, u"C:\\Logs\\client.log");
  EXPECT_EQ(settings.strSpool, u"D:\\Spool");
}

TEST_F(FilterRegistry, ValuesThatCannotBeUsedKeepTheirDefaultsAndAreReported) {
  SetDword(u"timeout", 0);
  SetDword(u"validate", 2);
  SetDword(u"validate-timeout", 600);
  SetText(u"unanswered", u"maybe");
  SetText(u"colour", u"blue");
  SetMulti(u"controller", {u"10.0.0.5:99999"});
  const BYTE bin[2] = {1, 2};
  ASSERT_EQ(RegSetValueExW(m_client.Get(), u"queue", 0, REG_BINARY, bin, 2), 0);
  CFilterSettings settings;
  CStringArray astrProblems;
  LoadFilterSettings(settings, astrProblems);
  EXPECT_EQ(astrProblems.size(), 7u);
  for (const char16_t* psz : {u"\"timeout\"", u"\"validate\"", u"\"validate-timeout\"", u"\"unanswered\"",
                              u"\"colour\"", u"\"controller\"", u"\"queue\""}) {
    bool bFound = false;
    for (const CString& s : astrProblems) bFound = bFound || s.Find(psz) >= 0;
    EXPECT_TRUE(bFound) << ToUtf8(psz);
  }
  const CFilterSettings defaults;
  EXPECT_EQ(settings.config.m_dwTimeoutSeconds, defaults.config.m_dwTimeoutSeconds);
  EXPECT_FALSE(settings.bValidate);
  EXPECT_EQ(settings.dwValidateTimeout, 5u);
  EXPECT_TRUE(settings.config.m_bAcceptUnanswered);
  EXPECT_TRUE(settings.config.m_astrControllers.empty());
}

TEST(SpoolEntry, EncodesAndDecodesEveryField) {
  CSpooledChange change;
  change.strUserName = u"J\u00fcrgen";
  change.strSystem = u"CORP";
  change.strPassword = u"P\u00e4ss w\u00f6rd\n\u2603";
  change.strTimestamp = u"2027-01-03 08:00:00";
  change.bChange = FALSE;
  const std::string bytes = EncodeSpooledChange(change);
  CSpooledChange back;
  ASSERT_TRUE(DecodeSpooledChange(bytes, back));
  EXPECT_EQ(back.strUserName, change.strUserName);
  EXPECT_EQ(back.strSystem, change.strSystem);
  EXPECT_EQ(back.strPassword, change.strPassword);
  EXPECT_EQ(back.strTimestamp, change.strTimestamp);
  EXPECT_FALSE(back.bChange);

  // Every cut and every byte more is refused, and so is another tag.
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(DecodeSpooledChange(bytes.substr(0, n), back)) << n;
  EXPECT_FALSE(DecodeSpooledChange(bytes + '\0', back));
  std::string other = bytes;
  other[3] = '2';
  EXPECT_FALSE(DecodeSpooledChange(other, back));
  EXPECT_TRUE(back.strPassword.IsEmpty());
}

}  // namespace
