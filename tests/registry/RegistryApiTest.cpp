#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "tests/registry/RegistryFixture.h"

namespace {

using RegistryApi = RegistryFixture;

LONG SetSz(HKEY h, LPCWSTR name, std::u16string_view text) {
  std::vector<BYTE> b = SzBytes(text);
  return RegSetValueExW(h, name, 0, REG_SZ, b.data(), static_cast<DWORD>(b.size()));
}

TEST_F(RegistryApi, MissingFileHoldsOnlySoftwareAndFirstWriteCreatesItPrivate) {
  CRegHandle h;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, h.Receive()), ERROR_SUCCESS);
  CRegHandle x;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvox AG", 0, KEY_READ, x.Receive()), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(x);
  EXPECT_FALSE(std::filesystem::exists(m_file)) << "reads must not create the file";

  CRegHandle created;
  DWORD disp = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvox AG\\KORCredFlow", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, created.Receive(), &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  struct stat st {};
  ASSERT_EQ(stat(m_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvox AG]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvox AG\\KORCredFlow]\n\n");

  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"software\\TARVOX ag", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            created.Receive(), &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  // Keys directly below the root belong to the system.
  EXPECT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"MYKEY", created.Receive()), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryApi, NamesCompareWithoutCaseAndKeepTheirFirstCase) {
  CRegHandle k;
  ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\MixedCase", k.Receive()), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(k.Get(), u"Settings m_bTestMode", u"a"), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(k.Get(), u"SETTINGS M_BTESTMODE", u"b"), ERROR_SUCCESS);
  CRegHandle k2;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\MIXEDCASE", 0, KEY_READ, k2.Receive()), ERROR_SUCCESS);
  char16_t name[64];
  DWORD cch = 64;
  BYTE data[16];
  DWORD cb = sizeof data, type = 0;
  ASSERT_EQ(RegEnumValueW(k2.Get(), 0, name, &cch, nullptr, &type, data, &cb), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Settings m_bTestMode");
  EXPECT_EQ(cch, 20u);
  EXPECT_EQ(cb, 4u);
  EXPECT_EQ(data[0], 'b');
  cch = 64;
  EXPECT_EQ(RegEnumValueW(k2.Get(), 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  cch = 64;
  ASSERT_EQ(RegEnumKeyExW(HKEY_LOCAL_MACHINE, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"SOFTWARE");
  cch = 64;
  ASSERT_EQ(RegEnumKeyExW(HKEY_LOCAL_MACHINE, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
}

TEST_F(RegistryApi, QueryGivesRawBytesAndWindowsResults) {
  CRegHandle k;
  ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Q", k.Receive()), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(k.Get(), u"one", u"x"), ERROR_SUCCESS);
  DWORD type = 0, cb = 0;
  ASSERT_EQ(RegQueryValueExW(k.Get(), u"one", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(cb, 4u) << "a REG_SZ of one character is the character and its terminating zero";

  BYTE small[2] = {0xAA, 0xAA};
  cb = sizeof small;
  EXPECT_EQ(RegQueryValueExW(k.Get(), u"one", nullptr, nullptr, small, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 4u);
  cb = 4;
  EXPECT_EQ(RegQueryValueExW(k.Get(), u"missing", nullptr, nullptr, small, &cb), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(k.Get(), u"one", nullptr, nullptr, small, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(reinterpret_cast<HKEY>(0x4242), u"one", nullptr, nullptr, nullptr, &cb),
            ERROR_INVALID_HANDLE);

  // Query-only handles cannot write; closed handles are gone.
  CRegHandle ro;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Q", 0, KEY_QUERY_VALUE, ro.Receive()), ERROR_SUCCESS);
  EXPECT_EQ(SetSz(ro.Get(), u"two", u"y"), ERROR_ACCESS_DENIED);
  HKEY raw = ro.Release();
  EXPECT_EQ(RegCloseKey(raw), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(raw), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);

  // Empty components and other path faults.
  CRegHandle bad;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\\\Q", 0, KEY_READ, bad.Receive()), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Q\\", 0, KEY_READ, bad.Receive()), ERROR_SUCCESS);

  // Names the file could not hold faithfully are refused, not mangled.
  EXPECT_EQ(SetSz(k.Get(), u"line\nbreak", u"x"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCreateKeyW(k.Get(), u"a\rb", bad.Receive()), ERROR_INVALID_PARAMETER);
  const char16_t lone[] = {u'x', 0xD800, 0};
  EXPECT_EQ(SetSz(k.Get(), lone, u"x"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCreateKeyW(k.Get(), std::u16string(256, u'k').c_str(), bad.Receive()), ERROR_INVALID_PARAMETER);

  EXPECT_EQ(RegDeleteValueW(k.Get(), u"one"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(k.Get(), u"one"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryApi, DeletedKeyFailsItsHandlesUntilMadeAgain) {
  CRegHandle k;
  ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A\\B", k.Receive()), ERROR_SUCCESS);
  CRegHandle a;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A", 0, KEY_ALL_ACCESS, a.Receive()), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A"), ERROR_ACCESS_DENIED) << "it has a subkey";
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A"), ERROR_SUCCESS);
  EXPECT_EQ(SetSz(k.Get(), u"v", u"x"), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE"), ERROR_ACCESS_DENIED);
  CRegHandle again;
  ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A\\B", again.Receive()), ERROR_SUCCESS);
  EXPECT_EQ(SetSz(k.Get(), u"v", u"x"), ERROR_SUCCESS);
}

TEST_F(RegistryApi, ReadsSeeOtherWritersAndDoNotParseAnUnchangedFile) {
  WriteFile("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\S]\n\"n\"=dword:00000001\n");
  CRegHandle k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\S", 0, KEY_READ, k.Receive()), ERROR_SUCCESS);
  auto read = [&] {
    DWORD v = 0, cb = 4;
    EXPECT_EQ(RegQueryValueExW(k.Get(), u"n", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb), ERROR_SUCCESS);
    return v;
  };
  EXPECT_EQ(read(), 1u);
  std::uint64_t parses = RegGetParseCount();
  for (int i = 0; i < 100; ++i) read();
  EXPECT_EQ(RegGetParseCount(), parses);
  // Same size, same second: only the new inode tells.
  WriteFile("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\S]\n\"n\"=dword:00000002\n");
  EXPECT_EQ(read(), 2u);
  EXPECT_EQ(RegGetParseCount(), parses + 1);
}

TEST_F(RegistryApi, UnparseableFileIsNeverWrittenAndSaysWhere) {
  const std::string broken =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\S]\n\"ok\"=dword:1\n\"n\"=dwrd:2\n";
  WriteFile(broken);
  CRegHandle k;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\S", 0, KEY_READ, k.Receive()), ERROR_BADDB);
  EXPECT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", k.Receive()), ERROR_BADDB);
  CString problem;
  ASSERT_TRUE(RegGetFileProblem(problem));
  EXPECT_EQ(problem, FromUtf8(m_file) + u", line 5: the value data is neither \"text\", dword:, hex: nor -");
  EXPECT_EQ(ReadFile(), broken);

  // The problem is reported once per broken state of the file.
  std::vector<CString> reports;
  RegSetProblemHandler([&](const CString& s) {
    reports.push_back(s);
    return true;
  });
  for (int i = 0; i < 5; ++i) RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, k.Receive());
  EXPECT_EQ(reports.size(), 1u);
  WriteFile(broken + "garbage\n");
  RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, k.Receive());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[1].Find(u"line 5"), -1);
  RegSetProblemHandler(nullptr);

  WriteFile("Windows Registry Editor Version 5.00\n");
  EXPECT_FALSE(RegGetFileProblem(problem));
  EXPECT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", k.Receive()), ERROR_SUCCESS);
}

TEST_F(RegistryApi, AFileReachedThroughALinkIsReplacedWhereItLies) {
  std::filesystem::create_directory(m_dir / "etc");
  std::string real = (m_dir / "etc" / "credflow.reg").string();
  WriteFileAt(real, "Windows Registry Editor Version 5.00\n");
  std::filesystem::create_symlink(real, m_file);
  CRegHandle k;
  ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Linked", k.Receive()), ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::is_symlink(m_file));
  EXPECT_NE(ReadFile().find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Linked]"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(real + ".lock"));
}

TEST_F(RegistryApi, ARewriteKeepsTheOwnerOfTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "only a privileged writer can give a file away";
  WriteFile("Windows Registry Editor Version 5.00\n");
  // As if the service account owned it and an administrator wrote as root.
  ASSERT_EQ(chown(m_file.c_str(), 4321, 4322), 0);
  CRegHandle k;
  ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Owned", k.Receive()), ERROR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(stat(m_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((m_file + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
}

}  // namespace
