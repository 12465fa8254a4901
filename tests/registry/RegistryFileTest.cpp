// The file format: what the registry editor writes is read, what we write
// reads back to the same bytes, and what is wrong is named by its line.
#include "platform/RegistryFile.h"

#include <gtest/gtest.h>

#include "platform/Text.h"

namespace {

const CRegValue* Value(const CRegTree& t, const std::vector<std::u16string>& path, std::u16string_view name) {
  std::vector<std::u16string> f;
  for (const auto& p : path) f.push_back(RegFoldName(p));
  const CRegNode* n = t.Find(f);
  return n ? n->FindValue(RegFoldName(name)) : nullptr;
}

std::vector<BYTE> Bytes(std::initializer_list<int> b) {
  std::vector<BYTE> v;
  for (int x : b) v.push_back(static_cast<BYTE>(x));
  return v;
}

TEST(RegistryFile, ReadsTheEditorsEncodings) {
  const std::string body =
      "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n\"t\"=\"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\"\r\n"
      "\"e\"=hex(2):25,00,54,00,00,00\r\n";
  std::string utf8 = "Windows Registry Editor Version 5.00\r\n" + body;
  std::u16string wide = Utf8ToWide(utf8);
  std::string utf16 = "\xFF\xFE";
  for (char16_t c : wide) {
    utf16.push_back(static_cast<char>(c & 0xFF));
    utf16.push_back(static_cast<char>(c >> 8));
  }
  std::string ansi = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"t\"=\"Gr\xFC\xDF" "e \x80\"\n\"e\"=hex(2):25,54,00\n";
  for (const std::string& file : {utf8, "\xEF\xBB\xBF" + utf8, utf16, ansi}) {
    CRegTree t;
    CRegParseError e;
    ASSERT_TRUE(ParseRegistryText(file, t, e)) << e.nLine << " " << ToUtf8(e.strReason);
    const CRegValue* v = Value(t, {u"SOFTWARE", u"T"}, u"T");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->dwType, REG_SZ);
    EXPECT_EQ(v->data, Bytes({'G', 0, 'r', 0, 0xFC, 0, 0xDF, 0, 'e', 0, ' ', 0, 0xAC, 0x20, 0, 0}));
    v = Value(t, {u"SOFTWARE", u"T"}, u"e");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->dwType, REG_EXPAND_SZ);
    EXPECT_EQ(v->data, Bytes({'%', 0, 'T', 0, 0, 0}));
  }
}

TEST(RegistryFile, WritesEveryValueSoThatItReadsBackExactly) {
  CRegTree t;
  CRegNode& n = t.root.FindSubkey(RegFoldName(u"SOFTWARE"))->GetOrAddSubkey(u"Odd \"Key\"]");
  std::vector<CRegValue> in = {
      {u"sz", {}, REG_SZ, Bytes({'a', 0, 0, 0})},
      {u"no terminator", {}, REG_SZ, Bytes({'a', 0})},
      {u"odd length", {}, REG_SZ, Bytes({'a', 0, 0})},
      {u"line\\break\"", {}, REG_SZ, Bytes({'a', 0, '\n', 0, 0, 0})},
      {u"", {}, REG_SZ, Bytes({0, 0})},
      {u"empty", {}, REG_SZ, Bytes({})},
      {u"dword", {}, REG_DWORD, Bytes({1, 2, 3, 4})},
      {u"short dword", {}, REG_DWORD, Bytes({1, 2, 3})},
      {u"odd type", {}, 0x12345678, Bytes({9})},
      {u"long", {}, REG_BINARY, std::vector<BYTE>(300, 0xAB)},
      {u"beyond \U0001F600", {}, REG_SZ, Bytes({0x3D, 0xD8, 0x00, 0xDE, 0, 0})},
  };
  for (const CRegValue& v : in) n.SetValue(v.strName, v.dwType, v.data);
  std::string text = FormatRegistryTree(t);
  EXPECT_NE(text.find("\"sz\"=\"a\"\n"), std::string::npos);
  EXPECT_NE(text.find("@=\"\"\n"), std::string::npos);
  EXPECT_NE(text.find("\"dword\"=dword:04030201\n"), std::string::npos);
  EXPECT_NE(text.find("\"short dword\"=hex(4):01,02,03\n"), std::string::npos);
  EXPECT_NE(text.find("\"line\\\\break\\\"\"=hex(1):61,00,0a,00,00,00\n"), std::string::npos);
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Odd \"Key\"]]\n"), std::string::npos);
  EXPECT_NE(text.find("\"beyond \xF0\x9F\x98\x80\"=\"\xF0\x9F\x98\x80\"\n"), std::string::npos)
      << "a character beyond the first 65,536 is written whole";
  size_t longest = 0, start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) longest = std::max(longest, nl - start);
  EXPECT_LE(longest, 80u) << "long hex lists are wrapped as the editor wraps them";

  CRegTree back;
  CRegParseError e;
  ASSERT_TRUE(ParseRegistryText(text, back, e)) << e.nLine << " " << ToUtf8(e.strReason);
  for (const CRegValue& v : in) {
    const CRegValue* got = Value(back, {u"SOFTWARE", u"Odd \"Key\"]"}, v.strName.Str());
    ASSERT_NE(got, nullptr) << ToUtf8(v.strName);
    EXPECT_EQ(got->dwType, v.dwType) << ToUtf8(v.strName);
    EXPECT_EQ(got->data, v.data) << ToUtf8(v.strName);
  }
  EXPECT_EQ(FormatRegistryTree(back), text);
}

TEST(RegistryFile, AppliesDeletionsAsAnImportDoes) {
  CRegTree t;
  CRegParseError e;
  ASSERT_TRUE(ParseRegistryText("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B]\n\"v\"=dword:1\n"
                                "\"w\"=dword:2\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\C]\n",
                                t, e));
  // The keys named are listed, the deleted one too: an import on the
  // system's registry reads them first so that it can undo itself.
  std::vector<std::vector<CString>> keys;
  ASSERT_TRUE(ParseRegistryText("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B]\n\"v\"=-\n"
                                "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\C]\n\"ignored\"=dword:1\n",
                                t, e, &keys));
  const std::vector<std::vector<CString>> expected = {{u"SOFTWARE", u"A", u"B"}, {u"SOFTWARE", u"C"}};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(Value(t, {u"SOFTWARE", u"A", u"B"}, u"v"), nullptr);
  EXPECT_NE(Value(t, {u"SOFTWARE", u"A", u"B"}, u"w"), nullptr);
  EXPECT_EQ(t.Find({RegFoldName(u"SOFTWARE"), RegFoldName(u"C")}), nullptr);
}

struct BadCase {
  const char* text;
  int line;
  const char16_t* reason;
};

TEST(RegistryFile, NamesTheLineThatIsWrong) {
  const char* h = "Windows Registry Editor Version 5.00\n";
  const BadCase cases[] = {
      {"", 1, u"the file does not begin with \"Windows Registry Editor Version 5.00\""},
      {"\n\nWindows Registry Editor 4\n", 3, u"the file does not begin with \"Windows Registry Editor Version 5.00\""},
      {"x\n", 2, u"the line is neither a [key] nor a \"value\"=data line"},
      {"\"a\"=dword:1\n", 2, u"a value line comes before the first [key] line"},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE\n", 2, u"the key line does not end in \"]\""},
      {"[HKEY_CURRENT_USER\\Software]\n", 2, u"the key does not lie below HKEY_LOCAL_MACHINE, the only root this file keeps"},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\\\X]\n", 2, u"the key name has an empty part (two backslashes, or one at the end)"},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"a=dword:1\n", 3, u"the value name has no closing quote"},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"a\" dword:1\n", 3, u"the value name is not followed by \"=\""},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"a\"=\"x\n", 3, u"the text value has no closing quote"},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"a\"=\"x\" y\n", 3, u"something follows the closing quote of the text value"},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"a\"=dword:123456789\n", 3, u"a dword value needs 1 to 8 hexadecimal digits"},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"a\"=hex:01,,02\n", 3, u"the hex list has an empty entry"},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"a\"=hex:123\n", 3, u"a hex list entry has more than two digits"},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"a\"=hex(2:01\n", 3, u"hex( needs a type of 1 to 8 hexadecimal digits and \")\""},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"a\"=hex:01,\\\n", 3, u"the hex list continues past the end of the file"},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"a\"=hex:01,\\\n  02,\\\n  zz\n", 3, u"a hex list entry is not hexadecimal"},
  };
  for (const BadCase& c : cases) {
    CRegTree t;
    CRegParseError e;
    std::string text = c.line == 1 || c.text[0] == '\n' ? std::string(c.text) : std::string(h) + c.text;
    EXPECT_FALSE(ParseRegistryText(text, t, e)) << c.text;
    EXPECT_EQ(e.nLine, c.line) << c.text;
    EXPECT_EQ(e.strReason, c.reason) << c.text;
  }
}

}  // namespace
