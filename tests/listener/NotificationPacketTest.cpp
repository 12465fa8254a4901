#include "listener/NotificationPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/Text.h"
#include "tests/listener/ListenerTestUtil.h"

namespace {

struct Parsed {
  bool bValid;
  std::string user, system, password, hostName, timestamp;
  int nChange;
};

Parsed Parse(const std::string& body) {
  PacketBytes p = MakeRequest(body, 0);
  CNotificationPacket packet(p.data(), TRUE);
  return {packet.m_bValid != 0,           ToUtf8(packet.GetUserName()), ToUtf8(packet.GetSystem()),
          ToUtf8(packet.GetPassword()),   ToUtf8(packet.GetHostName()), ToUtf8(packet.GetTimestamp()),
          packet.m_nChange};
}

TEST(NotificationPacketTest, RequestBodyParsing) {
  struct Case {
    const char* name;
    std::string body;
    bool bValid;
    std::string user, system, hostName;
    int nChange;
  } cases[] = {
      {"only the two required fields", "@USERNAME alice\n@SYSTEM CORP\n", true, "alice", "CORP", "", 0},
      {"no system line", "@USERNAME alice\n", false, "alice", "", "", 0},
      {"system without a value", "@USERNAME alice\n@SYSTEM\n", false, "alice", "", "", 0},
      {"system with an empty value", "@USERNAME alice\n@SYSTEM \n", false, "alice", "", "", 0},
      {"lower-case key ignored", "@username alice\n@SYSTEM CORP\n", false, "", "CORP", "", 0},
      {"hostname without a space", "@USERNAME a\n@SYSTEM S\n@HOSTNAME\n", true, "a", "S", "", 0},
      {"line starting with a blank", "@USERNAME a\n@SYSTEM S\n @HOSTNAME h\n", true, "a", "S", "", 0},
      {"inner spaces kept", "@USERNAME John  Q Smith\n@SYSTEM S\n", true, "John  Q Smith", "S", "", 0},
      {"two leading spaces keep one", "@USERNAME  bob\n@SYSTEM S\n", true, " bob", "S", "", 0},
      {"CR LF line ends", "@USERNAME bob\r\n@SYSTEM S\r\n@HOSTNAME h\r", true, "bob", "S", "h", 0},
      {"only the line end's CR goes", "@USERNAME bob\r\r\n@SYSTEM S\r\n", true, "bob\r", "S", "", 0},
      {"CR inside a value kept", "@USERNAME b\rob\n@SYSTEM S\n", true, "b\rob", "S", "", 0},
      {"CR LF blank line", "@USERNAME a\r\n\r\n@SYSTEM S\r\n", true, "a", "S", "", 0},
      {"later duplicate wins", "@USERNAME one\n@USERNAME two\n@SYSTEM S\n", true, "two", "S", "", 0},
      {"comment lines skipped", "# @USERNAME x\n@USERNAME a\n@SYSTEM S\n# last", true, "a", "S", "", 0},
      {"no final line feed", "@USERNAME a\n@SYSTEM S", true, "a", "S", "", 0},
      {"change 1", "@USERNAME a\n@SYSTEM S\n@CHANGE 1\n", true, "a", "S", "", 1},
      {"change 0", "@USERNAME a\n@SYSTEM S\n@CHANGE 0\n", true, "a", "S", "", 0},
      {"change not a number", "@USERNAME a\n@SYSTEM S\n@CHANGE yes\n", true, "a", "S", "", 0},
      {"change with blanks and sign", "@USERNAME a\n@SYSTEM S\n@CHANGE   -7x\n", true, "a", "S", "", -7},
      {"change out of range", "@USERNAME a\n@SYSTEM S\n@CHANGE 99999999999\n", true, "a", "S", "", 2147483647},
      {"unknown key ignored", "@COLOUR blue\n@USERNAME a\n@SYSTEM S\n", true, "a", "S", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.body);
    EXPECT_EQ(p.bValid, c.bValid);
    EXPECT_EQ(p.user, c.user);
    EXPECT_EQ(p.system, c.system);
    EXPECT_EQ(p.hostName, c.hostName);
    EXPECT_EQ(p.nChange, c.nChange);
  }
}

TEST(NotificationPacketTest, BytesAfterTheFirstZeroAreNeverParsed) {
  std::string body = "@USERNAME a\n";
  body.push_back('\0');
  body += "@SYSTEM S\n";
  EXPECT_FALSE(Parse(body).bValid);
}

TEST(NotificationPacketTest, AllFieldsAndOverlongValueCut) {
  const std::string longName(2000, 'x');
  Parsed p = Parse("@USERNAME u\n@SYSTEM s\n@PASSWORD p w\n@TIMESTAMP 2026-12-18 10:00\n@HOSTNAME " + longName + "\n");
  EXPECT_TRUE(p.bValid);
  EXPECT_EQ(p.password, "p w");
  EXPECT_EQ(p.timestamp, "2026-12-18 10:00");
  EXPECT_EQ(p.hostName, std::string(PACKET_FIELD_SIZE - 1, 'x'));
}

TEST(NotificationPacketTest, AnsiFieldsBecomeUtf16) {
  const std::string body = "@USERNAME J\xFCrgen\n@SYSTEM S\n";  // u with diaeresis in Windows-1252
  PacketBytes p = MakeRequest(body, 0);
  CNotificationPacket packet(p.data(), TRUE);
  EXPECT_EQ(packet.GetUserName(), CString(u"J\u00FCrgen"));
}

TEST(NotificationPacketTest, DamagedPacketsAreInvalid) {
  const std::string body = "@USERNAME a\n@SYSTEM S\n";
  struct Damage {
    const char* name;
    size_t nOffset;
  } damages[] = {{"checksum", PACKET_OFFSET_CHECKSUM},
                 {"seconds", PACKET_OFFSET_SECONDS},
                 {"milliseconds", PACKET_OFFSET_MILLISECONDS},
                 {"size", PACKET_OFFSET_SIZE},
                 {"body", PACKET_OFFSET_BODY + 5}};
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    PacketBytes p = MakeRequest(body, 0);
    p[d.nOffset] ^= 0x01;
    CNotificationPacket packet(p.data(), TRUE);
    EXPECT_FALSE(packet.m_bValid);
    EXPECT_TRUE(packet.GetUserName().IsEmpty());
  }
}

TEST(NotificationPacketTest, RequestIsDecipheredInPlaceAndTheCopyKeepsTheWireBytes) {
  PacketBytes p = MakeRequest("@USERNAME a\n@SYSTEM S\n", PACKET_FORWARD | PACKET_TEST_MODE);
  const PacketBytes wire = p;
  CNotificationPacket packet(p.data(), TRUE);
  EXPECT_EQ(std::memcmp(packet.GetBytes(), wire.data(), PACKET_SIZE), 0);
  EXPECT_EQ(std::memcmp(p.data() + PACKET_OFFSET_BODY, "@USERNAME a\n", 12), 0);
  EXPECT_EQ(packet.GetFlags(), PACKET_FORWARD | PACKET_TEST_MODE);
}

TEST(NotificationPacketTest, ReplyLayout) {
  for (BOOL bAccepted : {TRUE, FALSE}) {
    CNotificationPacket reply("OK", bAccepted);
    PacketBytes p;
    std::memcpy(p.data(), reply.GetBytes(), PACKET_SIZE);
    EXPECT_EQ(GetPacketWord(p.data(), PACKET_OFFSET_SIZE), PACKET_SIZE);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(reply.GetMagic(i), PACKET_MAGIC[i]);
    EXPECT_EQ(reply.GetFlags(), bAccepted ? 3u : 5u);
    EXPECT_LE(GetPacketWord(p.data(), PACKET_OFFSET_MILLISECONDS), 999u);
    // The body is enciphered on the wire ...
    EXPECT_NE(std::memcmp(p.data() + PACKET_OFFSET_BODY, "OK", 2), 0);
    // ... and deciphers to the text and zeros, matching the checksum.
    CNotificationPacket read(p.data(), FALSE);
    EXPECT_TRUE(read.m_bValid);
    EXPECT_EQ(std::memcmp(p.data() + PACKET_OFFSET_BODY, "OK", 3), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data()) + PACKET_OFFSET_BODY + 2, PACKET_BODY_SIZE - 2),
              std::string(PACKET_BODY_SIZE - 2, '\0'));
  }
}

TEST(NotificationPacketTest, ReplyTextLongerThanTheBodyIsCut) {
  const std::string text(5000, 'r');
  CNotificationPacket reply(text.c_str(), FALSE);
  PacketBytes p;
  std::memcpy(p.data(), reply.GetBytes(), PACKET_SIZE);
  ASSERT_TRUE(CNotificationPacket(p.data(), FALSE).m_bValid);
  EXPECT_EQ(strnlen(reinterpret_cast<const char*>(p.data()) + PACKET_OFFSET_BODY, PACKET_BODY_SIZE),
            PACKET_BODY_SIZE - 1);
}

TEST(NotificationPacketTest, ResetWipesEverything) {
  PacketBytes p = MakeRequest("@USERNAME a\n@SYSTEM S\n@PASSWORD secret\n@CHANGE 1\n", 0);
  CNotificationPacket packet(p.data(), TRUE);
  ASSERT_TRUE(packet.m_bValid);
  packet.Reset();
  EXPECT_FALSE(packet.m_bValid);
  EXPECT_EQ(packet.m_nChange, 0);
  EXPECT_TRUE(packet.GetPassword().IsEmpty());
  EXPECT_TRUE(packet.GetUserName().IsEmpty());
  EXPECT_EQ(packet.GetFlags(), 0u);
}

}  // namespace
