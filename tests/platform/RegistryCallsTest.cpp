// The registry calls as the subsystems use them, on whichever registry the
// platform has: the system's on Windows, a registry file of the test's own
// on Linux. Both must give the same answers.
#include "platform/Registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/Text.h"

namespace fs = std::filesystem;

namespace {

class RegistryCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    const std::string strTag = std::to_string(rd()) + std::to_string(rd());
    m_folder = fs::temp_directory_path() / ("credflow-regcalls-" + strTag);
    fs::create_directories(m_folder);
    fs::permissions(m_folder, fs::perms::owner_all, fs::perm_options::replace);
    RegSetFilePath(FromUtf8((m_folder / "registry.reg").string()));
    m_strKey = FromUtf8("SOFTWARE\\CredFlow Registry Calls Test " + strTag);
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_strKey);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, m_strKey);
    std::error_code ec;
    fs::remove_all(m_folder, ec);
  }

  fs::path m_folder;
  CString m_strKey;
};

CString QueryText(HKEY h, const char16_t* pszName) {
  DWORD dwType = 0;
  DWORD cb = 0;
  if (RegQueryValueExW(h, pszName, nullptr, &dwType, nullptr, &cb) != ERROR_SUCCESS || dwType != REG_SZ) return u"?";
  std::vector<BYTE> data(cb);
  if (RegQueryValueExW(h, pszName, nullptr, &dwType, data.data(), &cb) != ERROR_SUCCESS) return u"?";
  std::u16string text(cb / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return CString(text);
}

LONG SetText(HKEY h, const char16_t* pszName, std::u16string_view text) {
  std::vector<BYTE> data;
  for (char16_t c : text) {
    data.push_back(static_cast<BYTE>(c & 0xFF));
    data.push_back(static_cast<BYTE>(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return RegSetValueExW(h, pszName, 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
}

TEST_F(RegistryCallsTest, ValuesKeepTheirTextTypeAndSize) {
  CRegHandle key;
  DWORD dwDisposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_strKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, key.Receive(), &dwDisposition),
            ERROR_SUCCESS);
  EXPECT_EQ(dwDisposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));

  ASSERT_EQ(SetText(key.Get(), u"Gr\u00FC\u00DFe", u"Wert \u00FC\u20AC"), ERROR_SUCCESS);
  const DWORD dwNumber = 0x01020304;
  ASSERT_EQ(RegSetValueExW(key.Get(), u"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwNumber),
                           sizeof dwNumber),
            ERROR_SUCCESS);

  // The same key again, under another case of its name.
  CString strUpper = m_strKey;
  strUpper.MakeUpper();
  CRegHandle again;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, strUpper, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, again.Receive(), &dwDisposition),
            ERROR_SUCCESS);
  EXPECT_EQ(dwDisposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  EXPECT_EQ(QueryText(again.Get(), u"GR\u00DC\u00DFE"), CString(u"Wert \u00FC\u20AC"));

  // Sizes: the text with its terminating zero, in bytes; a short buffer
  // gets ERROR_MORE_DATA and the size, and stays untouched.
  DWORD dwType = 0;
  DWORD cb = 0;
  ASSERT_EQ(RegQueryValueExW(again.Get(), u"Gr\u00FC\u00DFe", nullptr, &dwType, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, 16u);
  BYTE small[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  cb = sizeof small;
  EXPECT_EQ(RegQueryValueExW(again.Get(), u"Gr\u00FC\u00DFe", nullptr, &dwType, small, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 16u);
  DWORD dwRead = 0;
  cb = sizeof dwRead;
  ASSERT_EQ(RegQueryValueExW(again.Get(), u"Number", nullptr, &dwType, reinterpret_cast<BYTE*>(&dwRead), &cb),
            ERROR_SUCCESS);
  EXPECT_EQ(dwType, REG_DWORD);
  EXPECT_EQ(dwRead, dwNumber);

  // Counts and names, as the tools list them.
  DWORD nSubKeys = 9, nValues = 0;
  ASSERT_EQ(RegQueryInfoKeyW(again.Get(), &nSubKeys, nullptr, &nValues, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(nSubKeys, 0u);
  EXPECT_EQ(nValues, 2u);
  std::vector<CString> names;
  for (DWORD i = 0;; ++i) {
    char16_t szName[64];
    DWORD cch = 64;
    LONG r = RegEnumValueW(again.Get(), i, szName, &cch, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(r, ERROR_SUCCESS);
    names.emplace_back(szName, static_cast<int>(cch));
  }
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE((names[0] == CString(u"Number")) != (names[1] == CString(u"Number")));

  EXPECT_EQ(RegDeleteValueW(again.Get(), u"Number"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(again.Get(), u"Number"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(again.Get(), u"Number", nullptr, &dwType, nullptr, &cb), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryCallsTest, KeysAreCreatedEnumeratedAndDeleted) {
  CRegHandle child;
  ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, m_strKey + u"\\Child\\Grandchild", child.Receive()), ERROR_SUCCESS);
  child.Close();

  CRegHandle parent;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_strKey, 0, KEY_READ, parent.Receive()), ERROR_SUCCESS);
  char16_t szName[64];
  DWORD cch = 64;
  ASSERT_EQ(RegEnumKeyExW(parent.Get(), 0, szName, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(CString(szName, static_cast<int>(cch)), CString(u"Child"));
  cch = 64;
  EXPECT_EQ(RegEnumKeyExW(parent.Get(), 1, szName, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  // A key with subkeys is not deleted alone; the tree is.
  EXPECT_NE(RegDeleteKeyW(HKEY_LOCAL_MACHINE, m_strKey + u"\\Child"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_strKey + u"\\Child"), ERROR_SUCCESS);
  CRegHandle gone;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_strKey + u"\\Child", 0, KEY_READ, gone.Receive()),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, m_strKey), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_strKey, 0, KEY_READ, gone.Receive()), ERROR_FILE_NOT_FOUND);
}

}  // namespace
