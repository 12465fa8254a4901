#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/Error.h"
#include "platform/SocketError.h"
#include "support/SystemError.h"
#include "support/TextHelpers.h"

namespace {

TEST(CSystemError, TextIsOneLineFromSystemTableSocketTableOrUnknown) {
  struct Case {
    DWORD code;
    const char16_t* text;
  } cases[] = {
      {5, u"Access is denied. "},
      {2, u"The system cannot find the file specified. "},
      {10061, u"Connection refused."},
      {11001, u"Host not found."},
      {99999, u"Unknown error 99999"},
      {10059, u"Unknown error 10059"},
      {0xFFFFFFFF, u"Unknown error 4294967295"},
  };
  for (const Case& c : cases) {
    CSystemError e(c.code);
    EXPECT_EQ(e.m_dwCode, c.code);
    EXPECT_EQ(e.m_strText, c.text) << c.code;
  }
  SetLastError(ERROR_SHARING_VIOLATION);
  CSystemError last;
  EXPECT_EQ(last.m_dwCode, 32u);
  EXPECT_EQ(last.m_strText.Right(1), u" ");
}

TEST(SocketErrors, ErrnoAndResolverResultsMapToTableCodes) {
  EXPECT_EQ(ErrnoToWsaError(EADDRINUSE), WSAEADDRINUSE);
  EXPECT_EQ(ErrnoToWsaError(ECONNREFUSED), WSAECONNREFUSED);
  EXPECT_EQ(ErrnoToWsaError(ETIMEDOUT), WSAETIMEDOUT);
  EXPECT_EQ(ErrnoToWsaError(ECONNRESET), WSAECONNRESET);
  EXPECT_EQ(ErrnoToWsaError(EWOULDBLOCK), WSAEWOULDBLOCK);
  EXPECT_EQ(ErrnoToWsaError(0), 0);
  errno = EADDRINUSE;
  EXPECT_EQ(SetWsaErrorFromErrno(), WSAEADDRINUSE);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  // Every errno the mapping gives a code for has a text in the table.
  CString text;
  for (int err = 1; err < 150; ++err) EXPECT_TRUE(GetSocketErrorText(ErrnoToWsaError(err), text)) << err;
  EXPECT_FALSE(GetSocketErrorText(10059, text));
  EXPECT_EQ(text, u"Unknown Windows socket error 10059");
}

TEST(SocketErrors, LastErrorIsPerThread) {
  WSASetLastError(WSAECONNRESET);
  int other = -1;
  std::thread([&other] { other = WSAGetLastError(); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

CStringArray Split(const char16_t* text, const char16_t* sep) {
  CStringArray out{u"stale"};
  if (sep[0] && !sep[1])
    SplitAtChar(text, sep[0], out);
  else
    SplitAtText(text, sep, out);
  return out;
}

TEST(TextHelpers, SplitKeepsEmptyPieces) {
  EXPECT_EQ(Split(u"SOFTWARE\\A\\B", u"\\"), (CStringArray{u"SOFTWARE", u"A", u"B"}));
  EXPECT_EQ(Split(u"\\A\\", u"\\"), (CStringArray{u"", u"A", u""}));
  EXPECT_EQ(Split(u"", u"\\"), CStringArray{});
  EXPECT_EQ(Split(u"abc", u"\\"), CStringArray{u"abc"});
  EXPECT_EQ(Split(u"a, b, ", u", "), (CStringArray{u"a", u"b", u""}));
  EXPECT_EQ(Split(u"no separator", u"||"), CStringArray{u"no separator"});
  EXPECT_EQ(Split(u"", u"||"), CStringArray{});
  // The scan goes on inside a separator just cut.
  EXPECT_EQ(Split(u"xaaay", u"aa"), (CStringArray{u"x", u"", u"y"}));
}

TEST(TextHelpers, ReplaceAndJoin) {
  CString s(u"Four    blanks  and  ONE");
  EXPECT_TRUE(ReplaceFirstNoCase(s, u"  ", u" "));
  EXPECT_EQ(s, u"Four  blanks and ONE");
  CString t(u"User ADMIN and admin and Admin");
  EXPECT_TRUE(ReplaceFirstNoCase(t, u"admin", u"x"));
  EXPECT_EQ(t, u"User x and admin and Admin");  // the characters found, exactly
  EXPECT_FALSE(ReplaceFirstNoCase(t, u"absent", u"x"));
  ReplaceChar(t, u' ', u'_');
  EXPECT_EQ(t, u"User_x_and_admin_and_Admin");
  EXPECT_EQ(JoinLines(CStringArray{u"a", u"b", u"c"}, u"\r\n"), u"a\r\nb\r\nc");
  EXPECT_EQ(JoinLines(CStringArray{}, u","), u"");
  CStringArray lines;
  AppendFormatted(lines, u"Port %u of %s", 7260u, u"host");
  AppendFormatted(lines, u"");
  AppendFormatted(lines, nullptr);
  EXPECT_EQ(lines, (CStringArray{u"Port 7260 of host", u"", u""}));
}

TEST(TextHelpers, NarrowBuffersHoldTheAnsiText) {
  CNarrowText a = ToNarrow(u"caf\u00e9 \u20ac");
  EXPECT_STREQ(a.Get(), "caf\xe9 \x80");
  EXPECT_EQ(a.GetBufferSize(), 13u);
  CNarrowText b = ToNarrowShort(u"abc");
  EXPECT_STREQ(b.Get(), "abc");
  EXPECT_EQ(b.GetBufferSize(), 4u);
  CNarrowText c = ToNarrow(u"");
  EXPECT_STREQ(c.Get(), "");
  // A character the code page cannot hold becomes "?".
  EXPECT_STREQ(ToNarrowShort(u"\u4e2d").Get(), "?");
}

}  // namespace
