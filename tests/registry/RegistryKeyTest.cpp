#include "support/RegistryKey.h"
#include "tests/registry/RegistryFixture.h"

namespace {

using RegistryKey = RegistryFixture;

constexpr const char16_t* kProduct = u"SOFTWARE\\Tarvox AG\\KORCredFlow";

TEST_F(RegistryKey, UnboundOrFailedBindingYieldsDefaultsAndWritesNothing) {
  CRegistryKey key;
  EXPECT_EQ(key.GetDWORD(u"Retry-Every-Minutes", 7), 7u);
  EXPECT_TRUE(key.GetBool(u"Retry-Failed-Connex", 1));
  key.SetDWORD(u"Retry-Every-Minutes", 5);

  CRegistryKey bad;
  bad.SetPath(HKEY_LOCAL_MACHINE, u"NOSUCHROOT\\Tarvox AG");
  EXPECT_FALSE(bad.IsBound());
  bad.SetDWORD(u"x", 1);
  EXPECT_EQ(bad.GetDWORD(u"x", 9), 9u);
  CRegistryKey empty;
  empty.SetPath(HKEY_LOCAL_MACHINE, u"");
  EXPECT_FALSE(empty.IsBound());
  EXPECT_FALSE(std::filesystem::exists(m_file));
}

TEST_F(RegistryKey, ABindingThatMetABrokenFileHoldsOnceTheFileIsRepaired) {
  WriteFile("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\n");
  CRegistryKey key;
  key.SetPath(HKEY_LOCAL_MACHINE, kProduct);
  EXPECT_FALSE(key.IsBound());
  EXPECT_EQ(key.GetDWORD(u"Retry-Every-Minutes", 7), 7u);
  key.SetDWORD(u"Retry-Every-Minutes", 5);  // refused: the file is left as it is
  WriteFile(
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvox AG\\KORCredFlow]\n"
      "\"Retry-Every-Minutes\"=dword:0000000f\n");
  EXPECT_EQ(key.GetDWORD(u"Retry-Every-Minutes", 7), 15u) << "repaired without a restart";
  EXPECT_TRUE(key.IsBound());
  key.SetBool(u"Retry-Show-Status", TRUE);
  EXPECT_TRUE(key.GetBool(u"Retry-Show-Status", 0));
}

TEST_F(RegistryKey, BindingCreatesTheMissingKeysBelowSoftware) {
  CRegistryKey key;
  key.SetPath(HKEY_LOCAL_MACHINE, kProduct);
  ASSERT_TRUE(key.IsBound());
  CRegHandle h;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvox AG\\KORCredFlow", 0, KEY_READ, h.Receive()),
            ERROR_SUCCESS);
  // A trailing backslash is an empty last component: the same key.
  CRegistryKey trailing;
  trailing.SetPath(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvox AG\\KORCredFlow\\");
  key.SetDWORD(u"Retry-Give-Up-Hours", 12);
  EXPECT_EQ(trailing.GetDWORD(u"Retry-Give-Up-Hours", 0), 12u);
}

TEST_F(RegistryKey, ReadsTheFirstFourBytesWhateverTheType) {
  CRegistryKey key;
  key.SetPath(HKEY_LOCAL_MACHINE, kProduct);
  key.SetString(u"one", u"A");
  key.SetString(u"two", u"AB");
  key.SetString(u"empty", u"");
  key.SetDWORD(u"flag", 2);
  key.SetBool(u"on", TRUE);

  EXPECT_EQ(key.GetDWORD(u"one", 99), 0x41u) << "a one-character text is 4 bytes: its code and the terminator";
  EXPECT_EQ(key.GetDWORD(u"two", 99), 99u) << "6 bytes do not fit a DWORD";
  EXPECT_FALSE(key.GetBool(u"flag", 1)) << "only exactly 1 is on";
  EXPECT_TRUE(key.GetBool(u"on", 0));
  EXPECT_TRUE(key.GetBool(u"missing", 1));
  EXPECT_FALSE(key.GetBool(u"missing", 2));

  DWORD type = 0, cb = 0;
  CRegHandle h;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProduct, 0, KEY_READ, h.Receive()), ERROR_SUCCESS);
  ASSERT_EQ(RegQueryValueExW(h.Get(), u"empty", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(cb, 2u) << "an empty text is its terminating zero alone";
  ASSERT_EQ(RegQueryValueExW(h.Get(), u"flag", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(cb, 4u);
}

TEST_F(RegistryKey, TheProductKeyIsOneProcessWideObject) {
  EXPECT_EQ(&GetProductRegistryKey(), &GetProductRegistryKey());
  GetProductRegistryKey().SetPath(HKEY_LOCAL_MACHINE, kProductKeyPath);
  GetProductRegistryKey().SetString(kCommonLogfileValue, u"/var/log/x.txt");
  EXPECT_NE(ReadFile().find("\"Common-Logfile\"=\"/var/log/x.txt\""), std::string::npos);
}

}  // namespace
