#include "platform/CString.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/Text.h"

namespace {

struct FormatCase {
  const char16_t* fmt;
  CString expected;
};

TEST(CStringFormat, HandlesTheConversionsInUse) {
  CString s;
  s.Format(u"%04d> %s", 7, CString(u"line"));
  EXPECT_EQ(s, u"0007> line");
  s.Format(u"[%04d] %s", 12345, u"x");
  EXPECT_EQ(s, u"[12345] x");
  s.Format(u"%u|%x|%X|%08X|%c|%%|%I64u", 4132u, 255, 255u, 0xBEEFu, u'Z', 18446744073709551615ull);
  EXPECT_EQ(s, u"4132|ff|FF|0000BEEF|Z|%|18446744073709551615");
  s.Format(u"%-6s|%6s|%.2s", u"ab", "cd", u"xyz");
  EXPECT_EQ(s, u"ab    |    cd|xy");
  s.Format(u"%d %u", -1, -1);
  EXPECT_EQ(s, u"-1 4294967295");
  s.Format(u"%*d|%.3f", 5, 42, 1.5);
  EXPECT_EQ(s, u"   42|1.500");
  s.Format(u"%s", "caf\xe9");
  EXPECT_EQ(s, u"caf\u00e9");
}

TEST(CStringFormat, WrongOrMissingArgumentsGiveMarkedText) {
  CString s;
  s.Format(u"%s and %d", 42, u"text");
  EXPECT_EQ(s, u"<bad %s> and <bad %d>");
  s.Format(u"%s %s", u"one");
  EXPECT_EQ(s, u"one <bad %s>");
  s.Format(u"%p %n", 1, 2);
  EXPECT_EQ(s, u"<bad %p> <bad %n>");
  s.Format(u"trailing %");
  EXPECT_EQ(s, u"trailing <bad %>");
}

TEST(CStringFormat, HugeWidthIsBounded) {
  CString s;
  s.Format(u"%999999999d", 1);
  EXPECT_LE(s.GetLength(), 4096);
  CString cut;
  cut.AppendFormatV(u"%s", std::initializer_list<CFormatArg>{CFormatArg(u"abcdef")}.begin(), 1, 3);
  EXPECT_EQ(cut, u"abc");
}

TEST(CStringOps, FindMidTrimAndCase) {
  CString s(u"  Hello World  ");
  s.Trim();
  EXPECT_EQ(s, u"Hello World");
  EXPECT_EQ(s.Find(u'o'), 4);
  EXPECT_EQ(s.Find(u"World"), 6);
  EXPECT_EQ(s.ReverseFind(u'o'), 7);
  EXPECT_EQ(s.Mid(6), u"World");
  EXPECT_EQ(s.Mid(20), u"");
  EXPECT_EQ(s.Left(50), u"Hello World");
  EXPECT_EQ(s.Right(5), u"World");
  EXPECT_EQ(CString(u"\u00e9T\u00c9").MakeUpper(), u"\u00c9T\u00c9");
  EXPECT_EQ(CString(u"SOFTWARE").CompareNoCase(u"software"), 0);
  EXPECT_LT(CString(u"a").CompareNoCase(u"B"), 0);
  CString r(u"a--b--c");
  EXPECT_EQ(r.Replace(u"--", u"-"), 2);
  EXPECT_EQ(r, u"a-b-c");
}

TEST(TextConversion, AnsiAndUtf8RoundTrips) {
  CString euro = FromAnsi("\x80\xe9\x81");
  EXPECT_EQ(euro, CString(u"\u20ac\u00e9\u0081"));
  bool lossy = false;
  EXPECT_EQ(ToAnsi(euro, &lossy), std::string("\x80\xe9\x81"));
  EXPECT_FALSE(lossy);
  EXPECT_EQ(ToAnsi(CString(u"\u4e2d"), &lossy), "?");
  EXPECT_TRUE(lossy);
  EXPECT_EQ(FromUtf8("a\xff" "b\xe2\x82"), CString(u"a\ufffdb\ufffd"));
  CString emoji(u"\U0001F600x");
  EXPECT_EQ(FromUtf8(ToUtf8(emoji)), emoji);
}

}  // namespace
