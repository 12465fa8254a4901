/*
 * Checks the escaping that lets a text stand between double quotes in a Perl script. Fixed cases
 * pin down which characters get a backslash, a small test covers the value class that escapes on
 * demand, and a random test has a real perl print thousands of escaped texts and compares them
 * with the originals.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "support/PerlValue.h"

namespace fs = std::filesystem;

namespace {

// A backslash goes in front of the character itself: a tab becomes a backslash and a real tab, not
// "\t". Letters and digits must stay bare, because Perl gives many of them a meaning after a
// backslash.
TEST(EscapeForPerl, EscapesEverythingOutsideTheSafeSet) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"", u""},
      {u"Az09 ._,-:{}[]+#", u"Az09 ._,-:{}[]+#"},
      {u"a$b\"c\\d@e", u"a\\$b\\\"c\\\\d\\@e"},
      {u"caf\u00e9", u"caf\\\u00e9"},
      {u"tab\there\n", u"tab\\\there\\\n"},
      {u"100%;'`~!", u"100\\%\\;\\'\\`\\~\\!"},
  };
  for (const Case& c : cases) {
    CString s(c.in);
    EscapeForPerl(s);
    EXPECT_EQ(s, c.out) << ToUtf8(CString(c.in));
  }
}

TEST(CPerlValue, EscapesOnFirstRequestAndKeepsTheValue) {
  CPerlValue v(u"p@ss");
  EXPECT_TRUE(v.m_strEscaped.IsEmpty());
  EXPECT_EQ(v.GetEscaped(), u"p\\@ss");
  EXPECT_EQ(v.m_strValue, u"p@ss");
  CPerlValue empty(u"");
  EXPECT_EQ(empty.GetEscaped(), u"");
}

// Random texts of every kind of character the ANSI code page holds: the
// escaped form between double quotes of a Perl assignment gives back exactly
// the original text when the real perl runs it.
TEST(EscapeForPerl, RealPerlReadsBackRandomTexts) {
  std::vector<char16_t> alphabet;
  for (char16_t c = 1; c < 0x80; ++c) alphabet.push_back(c);
  // Bytes above 0x7F go through the code page to get their wide characters. Zero is left out of
  // the alphabet because it separates the texts in perl's output.
  for (int b = 0x80; b <= 0xFF; ++b) alphabet.push_back(AnsiToWide(std::string(1, static_cast<char>(b)))[0]);
  const std::u16string special = u"\"$@\\{}[]%&'`\r\n\t";

  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(20190226);
  std::vector<CString> texts;
  for (int i = 0; i < 3000; ++i) {
    std::u16string s;
    // Lengths run from 0 to 39, so empty texts can occur as well.
    int len = static_cast<int>(rng() % 40);
    for (int k = 0; k < len; ++k) {
      s.push_back(rng() % 3 == 0 ? special[rng() % special.size()] : alphabet[rng() % alphabet.size()]);
    }
    texts.emplace_back(s);
  }

  fs::path dir = fs::temp_directory_path() / ("credflow-perl-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path script = dir / "escape.pl";
  {
    // Binary mode leaves line ends inside the texts alone. The stream closes with this block, so
    // the script is complete before perl starts.
    std::ofstream out(script, std::ios::binary);
    out << "binmode STDOUT;\r\n";
    // A copy, since EscapeForPerl changes its argument and the original is needed for the
    // comparison.
    for (CString t : texts) {
      EscapeForPerl(t);
      // One assignment line per text, as the site scripts receive their input.
      out << "$strValue = \"" << ToAnsi(t) << "\";\r\nprint $strValue, \"\\0\";\r\n";
    }
  }
  std::string command = std::string(CREDFLOW_PERL_PATH) + " '" + script.string() + "'";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  fs::remove_all(dir);

  std::vector<std::string> got;
  size_t pos = 0;
  // Each text ends in a zero byte, so "a\0b\0" gives "a" and "b" with nothing left over.
  for (size_t z; (z = output.find('\0', pos)) != std::string::npos; pos = z + 1)
    got.push_back(output.substr(pos, z - pos));
  // Equal counts must be certain before both lists are read with one index.
  ASSERT_EQ(got.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(FromAnsi(got[i]), texts[i]) << "text " << i << ": " << ToUtf8(texts[i]);
  }
}

}  // namespace
