// The messages to and from the old-password check's helper: what crosses is
// bounded, and nothing but one well-formed message is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Text.h"
#include "processing/LogonHelper.h"
#include "processing/OldPasswordValidation.h"

namespace {

CString Repeat(char16_t ch, int n) { return CString(std::u16string(static_cast<size_t>(n), ch).c_str()); }

TEST(LogonHelperMessages, RequestsCarryTheLongestFieldsAndNothingLonger) {
  std::vector<BYTE> m;
  const CString strPassword = u"p\u00e4ss \"w\" \\ \u20ac";
  ASSERT_TRUE(EncodeLogonRequest(Repeat(u'd', kMaxDomainChars), Repeat(u'u', kMaxUserNameChars),
                                 Repeat(u'p', kMaxLogonPasswordChars), m));
  EXPECT_EQ(m.size(), MaxLogonRequestBytes());
  ASSERT_TRUE(EncodeLogonRequest(u"CORP", u"alice", strPassword, m));
  CString d, u, p;
  ASSERT_TRUE(DecodeLogonRequest(m.data(), m.size(), d, u, p));
  EXPECT_TRUE(d == u"CORP" && u == u"alice" && p == strPassword);

  EXPECT_FALSE(EncodeLogonRequest(Repeat(u'd', kMaxDomainChars + 1), u"alice", u"pw", m));
  EXPECT_FALSE(EncodeLogonRequest(u"CORP", Repeat(u'u', kMaxUserNameChars + 1), u"pw", m));
  EXPECT_FALSE(EncodeLogonRequest(u"CORP", u"alice", Repeat(u'p', kMaxLogonPasswordChars + 1), m));
}

TEST(LogonHelperMessages, MalformedMessagesAreRefused) {
  std::vector<BYTE> good;
  ASSERT_TRUE(EncodeLogonRequest(u"CORP", u"alice", u"pw", good));
  auto with = [&good](size_t at, BYTE v) {
    std::vector<BYTE> m = good;
    m[at] = v;
    return m;
  };
  std::vector<BYTE> shortened(good.begin(), good.end() - 1), longer = good;
  longer.push_back(0);
  std::vector<BYTE> overlong = with(4, 0x00);  // domain length 256 ...
  overlong[5] = 0x01;
  const std::vector<BYTE> requests[] = {shortened, longer, with(0, 'X'), with(4, 5), overlong, {}};
  for (const auto& m : requests) {
    CString d, u, p;
    EXPECT_FALSE(DecodeLogonRequest(m.data(), m.size(), d, u, p)) << m.size();
  }

  std::vector<BYTE> reply;
  CLogonVerdict sent{FALSE, LogonState::kAccountLockedOut, 0xC0000234, u"Invalid username or password"};
  ASSERT_TRUE(EncodeLogonReply(sent, reply));
  CLogonVerdict got{TRUE};
  ASSERT_TRUE(DecodeLogonReply(reply.data(), reply.size(), got));
  EXPECT_FALSE(got.bResult);
  EXPECT_EQ(got.state, LogonState::kAccountLockedOut);
  EXPECT_EQ(got.dwNtStatus, 0xC0000234u);
  EXPECT_EQ(ToUtf8(got.strMessage), "Invalid username or password");
  std::vector<BYTE> verdict2 = reply, state7 = reply, truncated(reply.begin(), reply.end() - 2);
  verdict2[4] = 2;
  state7[5] = kMaxLogonState + 1;
  for (const auto& m : {verdict2, state7, truncated}) EXPECT_FALSE(DecodeLogonReply(m.data(), m.size(), got));
  sent.strMessage = Repeat(u'm', kMaxLogonMessageChars + 1);
  EXPECT_FALSE(EncodeLogonReply(sent, reply));
}

}  // namespace
