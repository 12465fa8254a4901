// The client library: requests built as the controller reads them, the
// list of controllers, and failover with its deadlines against controllers
// that are down, hung or answering.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "client/ControllerClient.h"
#include "platform/SocketWait.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "tests/client/FakeController.h"
#include "tests/common/RefusingPort.h"

namespace {

CControllerAddress Loopback(int nPort) {
  CControllerAddress c;
  c.strHost = u"127.0.0.1";
  c.wPort = static_cast<WORD>(nPort);
  return c;
}

CNotifyRequest Request() {
  CNotifyRequest r;
  r.strUserName = u"alice";
  r.strSystem = u"CORP";
  r.strPassword = u"Failover-Pa55";
  r.dwFlags = PACKET_FORWARD;
  return r;
}

TEST(ControllerClient, FailsOverPastADownAndAHungControllerAndStartsWithTheOneThatAnswered) {
  CRefusingPort down;
  WORD nHungPort = 0;
  // Listens, never accepts: the connection is made, the reply never comes.
  SOCKET hung = ListenOnLoopback(&nHungPort);
  CAnsweringController third;
  CClientTransport transport;
  transport.dwConnectMs = 1000;
  transport.dwExchangeMs = 700;
  CControllerClient client({Loopback(down.Port()), Loopback(nHungPort), Loopback(third.Port())}, transport);

  BYTE packet[PACKET_SIZE];
  CString strError;
  ASSERT_TRUE(BuildRequestPacket(Request(), packet, strError)) << ToUtf8(strError);
  CNotifyReply reply;
  CStringArray astrFailures;
  std::size_t nAnswered = 99;
  EXPECT_EQ(client.Send(packet, reply, astrFailures, &nAnswered), NotifyOutcome::kAccepted);
  EXPECT_EQ(nAnswered, 2u);
  EXPECT_EQ(ToUtf8(reply.strText), "OK");
  ASSERT_EQ(astrFailures.size(), 2u);
  EXPECT_NE(ToUtf8(astrFailures[0]).find(": connect: 10061"), std::string::npos) << ToUtf8(astrFailures[0]);
  EXPECT_NE(ToUtf8(astrFailures[1]).find(": no reply within 700 ms"), std::string::npos) << ToUtf8(astrFailures[1]);

  // The next request goes to the third at once: the hung one is not
  // connected to again.
  astrFailures.clear();
  EXPECT_EQ(client.Send(packet, reply, astrFailures, &nAnswered), NotifyOutcome::kAccepted);
  EXPECT_EQ(nAnswered, 2u);
  EXPECT_TRUE(astrFailures.empty());
  EXPECT_EQ(third.Requests(), 2);
  unsigned long nOn = 1;
  ioctlsocket(hung, FIONBIO, &nOn);
  EXPECT_TRUE(accept(hung, nullptr, nullptr).IsValid());
  EXPECT_FALSE(accept(hung, nullptr, nullptr).IsValid());

  // None answers: every one is tried once, and the outcome says so.
  CControllerClient none({Loopback(down.Port()), Loopback(nHungPort)}, transport);
  astrFailures.clear();
  EXPECT_EQ(none.Send(packet, reply, astrFailures), NotifyOutcome::kNoReply);
  EXPECT_EQ(astrFailures.size(), 2u);
}

TEST(ControllerClient, ListsOfControllersParseOrAreRefused) {
  struct Case {
    const char16_t* pszList;
    bool bOk;
    const char* pszParsed;  // the entries' texts, joined by blanks
  };
  const Case cases[] = {
      {u"dc1.corp.example", true, "dc1.corp.example:7260"},
      {u"10.0.0.5:7300, dc2 ,\t127.0.0.1:1", true, "10.0.0.5:7300 dc2:7260 127.0.0.1:1"},
      {u"", false, ""},
      {u" , ", false, ""},
      {u"host:0", false, ""},
      {u"host:65536", false, ""},
      {u"host:", false, ""},
      {u"host:12a", false, ""},
      {u"ho/st", false, ""},
  };
  for (const Case& c : cases) {
    std::vector<CControllerAddress> controllers;
    CString strError;
    const BOOL bOk = ParseControllerList(c.pszList, kDefaultControllerPort, controllers, strError);
    EXPECT_EQ(bOk != FALSE, c.bOk) << ToUtf8(CString(c.pszList));
    std::string parsed;
    for (const CControllerAddress& a : controllers) {
      if (!parsed.empty()) parsed += ' ';
      parsed += ToUtf8(a.Text());
    }
    if (c.bOk) EXPECT_EQ(parsed, c.pszParsed);
    else EXPECT_FALSE(strError.IsEmpty());
  }
}

TEST(NotifyRequest, IsBuiltAsTheControllerReadsItAndBadValuesAreRefused) {
  CNotifyRequest r = Request();
  r.strHostName = u"PC-Grüße";
  BYTE packet[PACKET_SIZE];
  CString strError;
  ASSERT_TRUE(BuildRequestPacket(r, packet, strError));
  CNotificationPacket parsed(packet, TRUE);
  ASSERT_TRUE(parsed.m_bValid);
  EXPECT_EQ(ToUtf8(parsed.GetPassword()), "Failover-Pa55");
  EXPECT_EQ(ToUtf8(parsed.GetHostName()), "PC-Grüße");
  EXPECT_EQ(parsed.m_nChange, 1);
  EXPECT_EQ(parsed.GetFlags(), PACKET_FORWARD);

  struct Case {
    void (*change)(CNotifyRequest&);
    const char* pszError;
  };
  const Case refusals[] = {
      {[](CNotifyRequest& x) { x.strSystem = u""; }, "the user name and the system are required"},
      {[](CNotifyRequest& x) { x.strUserName = u"alice\n@SYSTEM OTHER"; }, "the user name holds a line break"},
      {[](CNotifyRequest& x) { x.strPassword = u"пароль-Secr3t"; }, "the password holds a character"},
      {[](CNotifyRequest& x) { x.strHostUser = CString(std::u16string(1024, u'x')); }, "the host user is longer than"},
      {[](CNotifyRequest& x) {
         for (CString* p : {&x.strTimestamp, &x.strHostName, &x.strHostType, &x.strHostUser})
           *p = CString(std::u16string(1000, u'y'));
       },
       "the fields do not fit into one packet"},
  };
  for (const Case& c : refusals) {
    CNotifyRequest bad = Request();
    c.change(bad);
    strError.Empty();
    EXPECT_FALSE(BuildRequestPacket(bad, packet, strError));
    EXPECT_EQ(ToUtf8(strError).rfind(c.pszError, 0), 0u) << ToUtf8(strError);
    EXPECT_EQ(ToUtf8(strError).find("Secr3t"), std::string::npos);
  }
}

}  // namespace
