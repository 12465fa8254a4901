#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentMessage.h"
#include "agent/AgentRequest.h"
#include "agent/AgentSocket.h"
#include "platform/SocketError.h"
#include "tests/agent/AgentTestUtil.h"

namespace {

std::string KeyText(DWORD dwSize, DWORD dwOpCode) {
  char ach[32];
  std::snprintf(ach, sizeof ach, "%08X-%08X", static_cast<unsigned>(dwSize), static_cast<unsigned>(dwOpCode));
  return ach;
}

// Sets the size word of a message written out by a test.
Bytes Sized(Bytes b) {
  const DWORD n = static_cast<DWORD>(b.size());
  // The size counts the header itself and is stored low byte first, so a message of 36 bytes
  // begins 24 00 00 00 in hexadecimal. Call this after the last field is added and before
  // enciphering.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<BYTE>(n >> (8 * i));
  return b;
}

// Sends one request from a fresh connection; returns the bytes that arrived.
Bytes SendAndCapture(CAgentMessage& msg, size_t nExpected, const char* pszSessionText = nullptr) {
  SocketPair pair;
  CAgentSocket sock(std::move(pair.a));
  // The first text serves for sending and the second for receiving; "other" in the unused place
  // makes a mix-up of the two show as a wrong key.
  if (pszSessionText) sock.SetSessionTexts(CString(pszSessionText), CString(u"other"));
  CWideText error;
  EXPECT_TRUE(msg.Send(sock, error));
  EXPECT_TRUE(error.IsEmpty());
  EXPECT_EQ(msg.GetUsed(), nExpected);
  return ReadAll(pair.b, nExpected);
}

// Receives the given bytes as a reply; the writing end closes afterwards.
BOOL ReceiveBytes(CAgentMessage& msg, const Bytes& bytes, const char* pszSessionText = nullptr) {
  SocketPair pair;
  CAgentSocket sock(std::move(pair.b));
  if (pszSessionText) sock.SetSessionTexts(CString(u"other"), CString(pszSessionText));
  EXPECT_TRUE(WriteAll(pair.a, bytes));
  // The bytes already written still arrive; after them the receiver meets the end of the stream,
  // so a message cut short fails instead of waiting for the rest.
  pair.a.Close();
  CWideText error;
  return msg.Receive(sock, error);
}

TEST(AgentMessageSend, PadsEncipheredBodiesToWholeBlocks) {
  struct Case {
    const char* name;
    int nNumbers;
    Bytes plain;
  };
  // A record is identifier, type, a word that is 0 here and data length, then the data, so one
  // number takes 20 bytes. The filler is a record with 4 or 8 data bytes: a body of 20 grows by 20
  // to 40, and one of 40, already whole blocks of 8, still grows by 24 to 64. The header adds 16,
  // which makes 0x38 and 0x50.
  const Case cases[] = {
      {"filler of 4", 1, Words({0x38, 2, 0, 16, /**/ 13, 4, 0, 4, 1, /**/ 0, 6, 0, 4, 0})},
      {"filler of 8", 2, Words({0x50, 2, 0, 16, /**/ 13, 4, 0, 4, 1, /**/ 17, 4, 0, 4, 2, /**/ 0, 6, 0, 8, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CAgentMessage msg;
    msg.SetEncryption(ENCRYPT_BLOWFISH);
    msg.SetOpCode(OP_SEND_SCRIPT);
    msg.AddNumber(13, 1);
    if (c.nNumbers == 2) msg.AddNumber(17, 2);
    Bytes sent = SendAndCapture(msg, c.plain.size());
    ASSERT_EQ(sent.size(), c.plain.size());
    // The header stays readable because the receiver needs its size, mode and operation code to
    // work out the key.
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 16), Bytes(c.plain.begin(), c.plain.begin() + 16));
    EXPECT_NE(sent, c.plain);
    EXPECT_EQ(Decipher(sent, KeyText(static_cast<DWORD>(c.plain.size()), 16)), c.plain);
  }
}

TEST(AgentMessageSend, MapsTheRequestedModeAndKeysEachMessageByItsHeader) {
  struct Case {
    const char* name;
    int nRequested;
    const char* pszSession;  // sending session text of the connection
    DWORD dwSentMode;
    std::string strKey;  // empty: the body goes plain
  };
  // Mode 3 is sent only when session mode is asked for and the connection has a session text;
  // without one it falls back to 2. A plain message gets no filler and stays at 16 + 20 = 36
  // bytes, while the enciphered one grows to 56, the 0x38 in the keys.
  const Case cases[] = {
      {"none becomes Blowfish", ENCRYPT_NONE, nullptr, 2, "00000038-00000016"},
      {"invert becomes Blowfish", ENCRYPT_INVERT, nullptr, 2, "00000038-00000016"},
      {"session without a session text", ENCRYPT_SESSION, nullptr, 2, "00000038-00000016"},
      {"session", ENCRYPT_SESSION, "1DD4-0000-ABCD", 3, "00000038-00000016-1DD4-0000-ABCD"},
      {"Blowfish ignores the session text", ENCRYPT_BLOWFISH, "1DD4-0000-ABCD", 2, "00000038-00000016"},
      {"plain", ENCRYPT_PLAIN, nullptr, 0, ""},
      {"above plain", 9, nullptr, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CAgentMessage msg;
    msg.SetEncryption(c.nRequested);
    msg.SetOpCode(OP_GET_PLATFORM);
    msg.AddNumber(18, 1);
    Bytes expected = c.strKey.empty() ? Words({0x24, 0, 0, 0x16, /**/ 18, 4, 0, 4, 1})
                                      : Words({0x38, c.dwSentMode, 0, 0x16, /**/ 18, 4, 0, 4, 1, /**/ 0, 6, 0, 4, 0});
    Bytes sent = SendAndCapture(msg, expected.size(), c.pszSession);
    ASSERT_EQ(sent.size(), expected.size());
    if (c.strKey.empty()) {
      EXPECT_EQ(sent, expected);
    } else {
      EXPECT_EQ(Decipher(sent, c.strKey), expected);
    }
    // The mode asked for stays for the next request.
    EXPECT_EQ(msg.GetEncryption(), c.nRequested);
  }
}

TEST(AgentMessageSend, EncodesTextsAndListsAsTheProtocolGivesThem) {
  CAgentMessage msg;
  msg.SetEncryption(ENCRYPT_PLAIN);
  msg.SetOpCode(OP_SEND_SCRIPT);
  msg.AddStringList(9, CStringArray{u"a", u"", u"b"});
  msg.AddStringList(2, CStringArray{});
  msg.AddString(7, CString(u"h\u00e9"));
  Bytes expected = Words({0x50, 0, 0, 16});
  AddWords(expected, {9, 3, 0, 8});
  // A zero ends each item and a further zero ends the list, so an empty item is sent as the byte
  // FF to keep it from looking like that end. The seven bytes are filled up to eight.
  AddBytes(expected, {0x61, 0x00, 0xFF, 0x00, 0x62, 0x00, 0x00, 0x00});
  AddWords(expected, {2, 3, 0, 4, 0});
  AddWords(expected, {7, 2, 0, 4});
  AddBytes(expected, {0x68, 0xC3, 0xA9, 0x00});
  EXPECT_EQ(SendAndCapture(msg, expected.size()), expected);
}

TEST(AgentMessageSend, FirstHandshakeRequestIs176BytesUnderItsSizeAndOpCode) {
  BYTE abChallenge[64], abKey[32];
  for (int i = 0; i < 64; ++i) abChallenge[i] = static_cast<BYTE>(0x11 * i + 3);
  for (int i = 0; i < 32; ++i) abKey[i] = static_cast<BYTE>(0xF0 - i);
  CAgentMessage msg;
  msg.SetEncryption(ENCRYPT_BLOWFISH);
  msg.Reset(OP_AUTH_CHALLENGE);
  msg.AddBytes(ARRAY_CHALLENGE, abChallenge, sizeof abChallenge);
  msg.AddBytes(ARRAY_KEY, abKey, sizeof abKey);

  // The sum is 16 for the header, 16 + 4 + 64 = 84 for the challenge, 16 + 4 + 32 = 52 for the key
  // and 24 for the filler, 176 or 0xB0. The two records make 136 bytes, a multiple of 8, hence a
  // filler with 8 data bytes.
  Bytes plain = Words({0xB0, 2, 0, 0x18});
  AddWords(plain, {5, 5, 0, 0x44, 0x40});  // 17 integers: the length, then the bytes
  plain.insert(plain.end(), abChallenge, abChallenge + 64);
  AddWords(plain, {6, 5, 0, 0x24, 0x20});
  plain.insert(plain.end(), abKey, abKey + 32);
  AddWords(plain, {0, 6, 0, 8, 0, 0});
  ASSERT_EQ(plain.size(), 176u);

  Bytes sent = SendAndCapture(msg, 176);
  EXPECT_EQ(Decipher(sent, "000000B0-00000018"), plain);
}

// A reply holding one field of every type.
Bytes EveryTypeReply(DWORD dwMode) {
  // The size stays 0 until Sized sets it to 192. The 176 bytes after the header are 22 blocks of
  // 8, so the same fields can be enciphered without a further filler.
  Bytes b = Words({0, dwMode, 0, 99});
  AddWords(b, {1, 0, 0, 4, 7});                        // flag 1
  AddWords(b, {0xFFFFFFFF, 1, 0, 4, 0xDEADBEEF});      // binary data: any identifier
  AddWords(b, {7, 2, 0, 8});                           // string 7
  AddBytes(b, {'e', 'r', 'r', 'o', 'r', 0, 0, 0});
  AddWords(b, {10, 3, 0, 8});                          // string list 10
  AddBytes(b, {0x61, 0x00, 0xFF, 0x00, 0x62, 0x00, 0x00, 0x00});
  AddWords(b, {17, 4, 0, 4, 0x1002});                  // number 17
  AddWords(b, {22, 4, 0, 4, 5});                       // number 22, the last identifier
  // Identifiers count separately for each type, so this block and the string above can both be 7.
  // The first data word is the length 6; the letters follow low byte first, with two unused bytes
  // at the end.
  AddWords(b, {7, 5, 0, 12, 6, 0x44434241, 0x4645});  // byte block "ABCDEF"
  AddWords(b, {3, 6, 0, 4, 0xAAAAAAAA});               // padding
  return Sized(b);
}

TEST(AgentMessageReceive, ReadsEveryFieldTypeInEveryMode) {
  struct Case {
    const char* name;
    Bytes wire;
    const char* pszSession;
    int nMode;
  };
  Bytes inverted = EveryTypeReply(1);
  for (size_t i = 16; i < inverted.size(); ++i) inverted[i] = static_cast<BYTE>(~inverted[i]);
  const Bytes blowfish = EveryTypeReply(2), session = EveryTypeReply(3);
  const DWORD dwSize = static_cast<DWORD>(blowfish.size());
  ASSERT_EQ(dwSize % 8, 0u);
  // A received mode 3 stays 3 without a session text, and the key is then just size and operation
  // code; on sending, the mode itself falls back to 2.
  const Case cases[] = {
      {"plain", EveryTypeReply(0), nullptr, 0},
      {"inverted", inverted, nullptr, 1},
      {"Blowfish", Encipher(blowfish, KeyText(dwSize, 99)), nullptr, 2},
      {"session", Encipher(session, KeyText(dwSize, 99) + "-RECV-TEXT"), "RECV-TEXT", 3},
      {"session without a session text", Encipher(session, KeyText(dwSize, 99)), nullptr, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    CAgentMessage msg;
    ASSERT_TRUE(ReceiveBytes(msg, c.wire, c.pszSession)) << log.Text();
    EXPECT_EQ(msg.GetEncryption(), c.nMode);
    EXPECT_EQ(msg.GetFlag(1), 7u);
    EXPECT_EQ(msg.GetString(7), CString(u"error"));
    CStringArray items;
    msg.GetStringList(10, items);
    EXPECT_EQ(items, (CStringArray{u"a", u"", u"b"}));
    EXPECT_EQ(msg.GetNumber(17), 0x1002u);
    EXPECT_EQ(msg.GetNumber(22), 5u);
    EXPECT_EQ(msg.GetBytes(7), (std::vector<BYTE>{'A', 'B', 'C', 'D', 'E', 'F'}));
    // Fields that were not sent.
    EXPECT_EQ(msg.GetNumber(13), 0u);
    EXPECT_TRUE(msg.GetString(8).IsEmpty());
    EXPECT_TRUE(msg.GetBytes(5).empty());
  }
}

TEST(AgentMessageReceive, HeaderOnlyReplyHasNoFields) {
  CAgentMessage msg;
  ASSERT_TRUE(ReceiveBytes(msg, Words({16, 0, 0, 0})));
  EXPECT_EQ(msg.GetNumber(13), 0u);
  EXPECT_EQ(msg.GetFlag(0), 0u);
  EXPECT_TRUE(msg.GetString(7).IsEmpty());
  // The old entry shows that the caller's list is emptied even when the reply has no such field.
  CStringArray items{u"stale"};
  msg.GetStringList(1, items);
  EXPECT_TRUE(items.empty());
}

TEST(AgentMessageReceive, WideListsAreReadAsUtf16) {
  // The top bit of the third header word marks lists in UTF-16. The marks are those of a byte list
  // but two bytes wide: 00FF for an empty item and a further zero unit as the end.
  Bytes b = Words({0, 0, 0x80000000, 0});
  AddWords(b, {8, 3, 0, 16});
  AddBytes(b, {0x61, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x62, 0x00, 0xE9, 0x00, 0x00, 0x00, 0x00, 0x00});
  CAgentMessage msg;
  ASSERT_TRUE(ReceiveBytes(msg, Sized(b)));
  EXPECT_TRUE(msg.IsWideLists());
  CStringArray items;
  msg.GetStringList(8, items);
  EXPECT_EQ(items, (CStringArray{u"a", u"", u"b\u00e9"}));
}

// Replies that are refused, with the lines the log must show.
TEST(AgentMessageReceive, RejectsMalformedRepliesWithTheirLines) {
  // The cases go through the size, the other header words and then the records. A size must lie
  // between 16 and 104857600 and is read as signed, so 0xFFFFFFF0 shows as -16. Each type has its
  // own highest identifier: 22 is accepted for a number but refused for a string.
  struct Case {
    const char* name;
    Bytes wire;
    std::vector<std::string> lines;
  };
  auto rec = [](std::initializer_list<DWORD> head, std::initializer_list<DWORD> body) {
    Bytes b = Words(head);
    return AddWords(b, body);
  };
  const std::string kDrop = "Error .: Dropping message and closing connection.";
  // 20 body bytes: two whole blocks and 4 bytes more.
  Bytes partial = Encipher(rec({36, 2, 0, 0}, {0, 4, 0, 4, 1, 0, 0, 0}), "00000024-00000000");
  // Four whole blocks are enciphered and then cut, so the first 16 of the 20 body bytes are two
  // genuine blocks. The key is made from 36, the size the header gives, not from the 48 bytes
  // enciphered.
  partial.resize(36);
  // A record ends at its start plus 16 plus its length. From 16 with length 8 that is 40, past 36;
  // with length 0xFFFFFFF0 it is 4294967312, which in 32 bits would wrap to 16 and pass. A head
  // cut short ends at 32, past 24, and a second record at 36 with length 12 ends at 64, past 60.
  const Case cases[] = {
      {"size 3", Words({3, 0, 0, 0}), {"TRACE (9) : Unlikely message size (3 bytes) on socket", kDrop}},
      {"size 4", Words({4, 0, 0, 0}), {"Unlikely message size (4 bytes)"}},
      {"size 15", Words({15, 0, 0, 0}), {"Unlikely message size (15 bytes)"}},
      {"size negative", Words({0xFFFFFFF0, 0, 0, 0}), {"Unlikely message size (-16 bytes)"}},
      {"size 104857601", Words({104857601, 0, 0, 0}), {"Unlikely message size (104857601 bytes)"}},
      {"compression", Words({16, 0, 1, 0}),
       {"TRACE (4) : Error Analyzing Received Message", "TRACE (4) :   Invalid compression .: 1",
        "Error .: Error Analyzing Received Message", kDrop}},
      {"encryption 4", Words({16, 4, 0, 0}), {"TRACE (4) :   Invalid encryption ..: 4"}},
      {"type 7", rec({32, 0, 0, 0}, {0, 7, 0, 0}),
       {"TRACE (4) : Error Pre-analyzing Received Message", "TRACE (4) :   Buffer offset .......: 16",
        "TRACE (4) :   Invalid field type ..: 7", "TRACE (4) :   Fields read .....: 1"}},
      {"number identifier 23", rec({36, 0, 0, 0}, {23, 4, 0, 4, 1}), {"Error Pre-analyzing Received Message"}},
      {"negative number identifier", rec({36, 0, 0, 0}, {0xFFFFFFFF, 4, 0, 4, 1}),
       {"Error Pre-analyzing Received Message"}},
      {"string identifier 22", rec({36, 0, 0, 0}, {22, 2, 0, 4, 0x41}), {"Error Pre-analyzing"}},
      {"list identifier 15", rec({36, 0, 0, 0}, {15, 3, 0, 4, 0}), {"Error Pre-analyzing"}},
      {"array identifier 10", rec({36, 0, 0, 0}, {10, 5, 0, 4, 0}), {"Error Pre-analyzing"}},
      {"flag identifier 3", rec({36, 0, 0, 0}, {3, 0, 0, 4, 0}), {"Error Pre-analyzing"}},
      {"length past the end", rec({36, 0, 0, 0}, {0, 4, 0, 8, 1}),
       {"TRACE (4) :   Buffer offset .......: 40", "TRACE (4) :   Invalid offset, max .: 36"}},
      {"length that wraps 32 bits", rec({36, 0, 0, 0}, {0, 4, 0, 0xFFFFFFF0, 1}),
       {"TRACE (4) :   Buffer offset .......: 4294967312", "TRACE (4) :   Invalid offset, max .: 36"}},
      {"record header cut short", rec({24, 0, 0, 0}, {0, 4}),
       {"TRACE (4) :   Buffer offset .......: 32", "TRACE (4) :   Invalid offset, max .: 24"}},
      {"second record past the end", rec({60, 0, 0, 0}, {0, 4, 0, 4, 1, 1, 4, 0, 12, 0, 0}),
       {"TRACE (4) :   Buffer offset .......: 64", "TRACE (4) :   Fields read .....: 2"}},
      {"enciphered body of partial blocks", partial,
       {"TRACE (4) :   Undeciphered bytes ..: 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    CAgentMessage msg;
    EXPECT_FALSE(ReceiveBytes(msg, c.wire));
    const std::string text = log.Text();
    for (const std::string& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // Nothing of a refused reply is kept.
    EXPECT_EQ(msg.GetNumber(0), 0u);
  }
}

// Records whose data is short or unterminated are read within the record.
TEST(AgentMessageReceive, ReadsShortAndUnterminatedValuesWithinTheirRecords) {
  Bytes b = Words({0, 0, 0, 0});
  // The missing high bytes count as zero, so 01 02 reads as 0x0201; the next record then starts at
  // 16 + 16 + 2 = 34, not on a word boundary.
  AddWords(b, {3, 4, 0, 2});  // number of 2 bytes, then a record at an odd offset
  AddBytes(b, {0x01, 0x02});
  AddWords(b, {4, 4, 0, 4, 9});
  AddWords(b, {1, 0, 0, 0});  // flag of no bytes
  AddWords(b, {2, 0, 0, 4, 5});
  AddWords(b, {7, 2, 0, 3});  // text without its zero byte
  AddBytes(b, {'a', 'b', 'c'});
  AddWords(b, {8, 2, 0, 4});
  AddBytes(b, {'z', 'z', 0, 0});
  // The last item ends with the record when its zero is missing, so "y" is kept.
  AddWords(b, {1, 3, 0, 3});  // list without its terminator
  AddBytes(b, {'x', 0, 'y'});
  // The claimed 1000 bytes are cut to the 4 that follow the length word, "abcd".
  AddWords(b, {5, 5, 0, 8, 1000, 0x64636261});  // byte block claiming more than it holds
  AddWords(b, {6, 5, 0, 8, 0x80000000, 1});     // negative length
  AddWords(b, {7, 5, 0, 0});                    // no integers
  CAgentMessage msg;
  LogCapture log;
  ASSERT_TRUE(ReceiveBytes(msg, Sized(b))) << log.Text();
  EXPECT_EQ(msg.GetNumber(3), 0x0201u);
  EXPECT_EQ(msg.GetNumber(4), 9u);
  EXPECT_EQ(msg.GetFlag(1), 0u);
  EXPECT_EQ(msg.GetFlag(2), 5u);
  EXPECT_EQ(msg.GetString(7), CString(u"abc"));
  EXPECT_EQ(msg.GetString(8), CString(u"zz"));
  CStringArray items;
  msg.GetStringList(1, items);
  EXPECT_EQ(items, (CStringArray{u"x", u"y"}));
  EXPECT_EQ(msg.GetBytes(5), (std::vector<BYTE>{'a', 'b', 'c', 'd'}));
  EXPECT_TRUE(msg.GetBytes(6).empty());
  EXPECT_TRUE(msg.GetBytes(7).empty());

  // A UTF-16 list of odd length: the last byte is not read.
  Bytes w = Words({0, 0, 0x80000000, 0});
  AddWords(w, {1, 3, 0, 5});
  AddBytes(w, {0x61, 0x00, 0x62, 0x00, 0x63});
  // The same message receives a second time, and the new reply replaces the fields of the first.
  // Five bytes hold two whole units, "ab", and one byte over.
  ASSERT_TRUE(ReceiveBytes(msg, Sized(w)));
  msg.GetStringList(1, items);
  EXPECT_EQ(items, (CStringArray{u"ab"}));
}

TEST(AgentMessageReceive, BufferGrowsOnlyWithTheBytesThatArrive) {
  // The largest size a header may give, but the peer sends 48 bytes and closes.
  Bytes b = Words({104857600, 0, 0, 0});
  AddWords(b, {0, 4, 0, 4, 1, 0, 6, 0, 4, 0});
  LogCapture log;
  CAgentMessage msg;
  EXPECT_FALSE(ReceiveBytes(msg, b));
  // The size is exactly the limit, so it passes the size check and the failure must come from the
  // body that does not arrive in full.
  EXPECT_EQ(log.Text().find("Unlikely"), std::string::npos);
  // Memory must follow the bytes received, not the size claimed, or a header alone would cost 100
  // MiB.
  EXPECT_LE(msg.GetCapacity(), 2 * CTypedMessage::kBuiltInBytes);
}

TEST(AgentMessageReceive, AbandonsAHeaderThatNeverCompletes) {
  SocketPair pair;
  CAgentSocket sock(std::move(pair.b));
  // Eight of the 16 header bytes arrive and the far end stays open, so Receive has to give up by
  // itself: no time limit is set and no end of the stream comes.
  ASSERT_TRUE(WriteAll(pair.a, Words({16, 0})));
  LogCapture log;
  CAgentMessage msg;
  CWideText error;
  EXPECT_FALSE(msg.Receive(sock, error));
  EXPECT_NE(log.Text().find("Error peeking 16 bytes on socket"), std::string::npos) << log.Text();
  EXPECT_TRUE(error.IsEmpty());
}

TEST(AgentMessageReceive, LargeSessionRequestTravelsWhole) {
  CStringArray lines;
  for (int i = 0; i < 1000; ++i) lines.push_back(FormatText(u"print \"line %04d \u00e9\";", i));
  lines[500].Empty();
  SocketPair pair;
  CAgentSocket sender(std::move(pair.a)), receiver(std::move(pair.b));
  sender.SetSessionTexts(u"TO-AGENT", u"TO-CONTROLLER");
  receiver.SetSessionTexts(u"TO-CONTROLLER", u"TO-AGENT");
  CAgentRequest request;
  request.m_message.SetOpCode(OP_SEND_SCRIPT);
  request.m_message.AddStringList(LIST_SCRIPT_INPUT, lines);
  request.m_message.AddString(STRING_SCRIPT_FILE_INPUT, u"CredFlow-0-script-input.txt");
  // The request may be larger than the sockets can buffer, so sending needs its own thread while
  // this one reads; in a single thread Send could wait forever.
  std::thread sending([&] {
    CWideText error;
    EXPECT_TRUE(request.m_message.Send(sender, error));
  });
  CAgentMessage reply;
  CWideText error;
  LogCapture log;
  // EXPECT and not ASSERT: leaving the test here would destroy a thread that is still joinable,
  // which ends the whole program.
  EXPECT_TRUE(reply.Receive(receiver, error)) << log.Text();
  sending.join();
  EXPECT_EQ(reply.GetEncryption(), ENCRYPT_SESSION);
  CStringArray got;
  reply.GetStringList(LIST_SCRIPT_INPUT, got);
  EXPECT_EQ(got, lines);
  EXPECT_EQ(reply.GetString(STRING_SCRIPT_FILE_INPUT), CString(u"CredFlow-0-script-input.txt"));

  // The reply's mode carries over into the next request built on the message.
  reply.Reset(OP_GET_PLATFORM);
  EXPECT_EQ(reply.GetBuffer()[4], ENCRYPT_SESSION);
}

// A schedule made ahead serves only the message it was made for: the
// direction, size, op code and session text must all fit; anything else
// gets its own schedule, and every message deciphers on a peer that made
// none ahead.
TEST(AgentMessageSession, SchedulesMadeAheadServeOnlyTheMessageTheyFit) {
  SocketPair pair;
  CAgentSocket sender(std::move(pair.a)), receiver(std::move(pair.b));
  sender.SetSessionTexts(u"TO-AGENT", u"TO-CONTROLLER");
  receiver.SetSessionTexts(u"TO-CONTROLLER", u"TO-AGENT");
  // A request of op 22 with nValues numbers, received on the other end.
  auto exchange = [&](int nValues, DWORD dwFirst) {
    CAgentMessage msg;
    msg.SetEncryption(ENCRYPT_SESSION);
    msg.SetOpCode(OP_GET_PLATFORM);
    for (int i = 0; i < nValues; ++i) msg.AddNumber(static_cast<DWORD>(13 + i), dwFirst + static_cast<DWORD>(i));
    CWideText error;
    EXPECT_TRUE(msg.Send(sender, error));
    CAgentMessage got;
    LogCapture log;
    EXPECT_TRUE(got.Receive(receiver, error)) << log.Text();
    EXPECT_EQ(got.GetNumber(13), dwFirst);
    return static_cast<DWORD>(msg.GetUsed());
  };
  const DWORD dwSize = exchange(1, 7);  // the size the next ones are expected to have
  const CAgentMessage::CExpected kSend[] = {{true, OP_GET_PLATFORM}};
  const CAgentMessage::CExpected kReceive[] = {{false, OP_GET_PLATFORM}};
  std::optional<CBlowfish> cipher;

  struct Case {
    const char* name;
    const char16_t* pszPreparedSending;
    int nValues;          // 1: the size expected
    bool bLeft;           // afterwards a schedule for the current text is left
  };
  const Case cases[] = {
      {"fits: taken once", u"TO-AGENT", 1, false},
      {"another size: left for its own", u"TO-AGENT", 3, true},
      {"another session text: never served", u"FROM-AN-OLD-SESSION", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exchange(1, 7);
    CAgentMessage::PrepareSessionSchedules(sender, c.pszPreparedSending, u"TO-CONTROLLER", kSend, 1);
    exchange(c.nValues, 40);
    EXPECT_EQ(sender.TakeSchedule(true, dwSize, OP_GET_PLATFORM, cipher), c.bLeft);
  }

  // The receiving side: a schedule made from a text the handshake then
  // replaced is wiped, and the message deciphers under the new one.
  CAgentMessage::PrepareSessionSchedules(receiver, u"TO-AGENT", u"TO-CONTROLLER", kReceive, 1);
  sender.SetSessionTexts(u"TO-AGENT-2", u"TO-CONTROLLER");
  receiver.SetSessionTexts(u"TO-CONTROLLER", u"TO-AGENT-2");
  EXPECT_FALSE(receiver.TakeSchedule(false, dwSize, OP_GET_PLATFORM, cipher));
  CAgentMessage::PrepareSessionSchedules(receiver, u"TO-CONTROLLER", u"TO-AGENT-2", kReceive, 1);
  exchange(1, 50);
  EXPECT_FALSE(receiver.TakeSchedule(false, dwSize, OP_GET_PLATFORM, cipher));
}

TEST(AgentMessageReceive, WrongSessionTextIsRefused) {
  Bytes b = EveryTypeReply(3);
  LogCapture log;
  CAgentMessage msg;
  EXPECT_FALSE(ReceiveBytes(msg, Encipher(b, KeyText(static_cast<DWORD>(b.size()), 99) + "-RIGHT"), "WRONG"));
  // A wrong key is not noticed as such: the body deciphers to garbage, and the check of the
  // records refuses it.
  EXPECT_NE(log.Text().find("Error Pre-analyzing Received Message"), std::string::npos);
}

TEST(AgentMessageTransport, FailedSendIsReported) {
  SocketPair pair;
  CAgentSocket sock(std::move(pair.a));
  pair.b.Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  CAgentMessage msg;
  msg.SetEncryption(ENCRYPT_PLAIN);
  // Each line takes 40 characters and a zero, 820000 bytes in total, so that the message is
  // unlikely to fit into the socket's buffer before the closed connection is noticed.
  CStringArray lines(20000, CString(u"0123456789012345678901234567890123456789"));
  msg.AddStringList(LIST_SCRIPT_INPUT, lines);
  LogCapture log;
  CWideText error;
  EXPECT_FALSE(msg.Send(sock, error));
  EXPECT_TRUE(error.IsEmpty());
  const std::string text = log.Text();
  EXPECT_NE(text.find("KOR Agent for Windows"), std::string::npos) << text;
  EXPECT_NE(text.find("  Communication Error"), std::string::npos);
  EXPECT_NE(text.find("  Error sending " + std::to_string(msg.GetUsed()) + " bytes to socket"), std::string::npos);
  EXPECT_EQ(msg.GetErrorCode(), WSAECONNRESET);
}

TEST(AgentMessageTransport, SilentPeerRunsIntoTheTimeLimit) {
  SocketPair pair;
  CAgentSocket sock(std::move(pair.b));
  // The far end stays open and silent, so the 200 ms limit has to end the wait; the five seconds
  // below leave room for a slow machine.
  sock.SetTimeout(200);
  LogCapture log;
  CAgentMessage msg;
  CString strError;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(msg.Transact(sock, strError));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  CString strTimedOut;
  GetSocketErrorText(WSAETIMEDOUT, strTimedOut);
  EXPECT_EQ(strError, strTimedOut);
  EXPECT_EQ(msg.GetErrorCode(), WSAETIMEDOUT);
  EXPECT_NE(log.Text().find("Error peeking 16 bytes from socket"), std::string::npos);
}

TEST(AgentMessageTransport, AbortFromAnotherThreadEndsAWaitWithoutLimit) {
  SocketPair pair;
  CAgentSocket sock(std::move(pair.b));
  CAgentMessage msg;
  std::atomic<bool> bDone{false};
  // Starts as TRUE so that FALSE can only come from Receive; it needs no atomic because it is read
  // only after the join.
  BOOL bResult = TRUE;
  std::thread waiting([&] {
    CWideText error;
    bResult = msg.Receive(sock, error);
    bDone = true;
  });
  // The pause gives the thread time to reach its wait; bDone then shows that without a time limit
  // it is still waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(bDone);
  sock.Abort();
  waiting.join();
  EXPECT_FALSE(bResult);
  // Abort ends the wait but leaves the socket to be closed: the first Close succeeds, the second
  // reports -1.
  EXPECT_EQ(sock.Close(), 0);
  EXPECT_EQ(sock.Close(), -1);
}

TEST(AgentSocket, ReadTakesAtMostTheCountGiven) {
  SocketPair pair;
  CAgentSocket sock(std::move(pair.b));
  ASSERT_TRUE(WriteAll(pair.a, Bytes(100, 0x5A)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  BYTE abPeek[16];
  EXPECT_EQ(sock.Peek(abPeek, 16), 16);
  BYTE ab[100];
  std::fill(std::begin(ab), std::end(ab), 0);
  // More bytes were sent than the 10 asked for and the buffer could hold them, so an extra byte
  // would show as 0x5A among the zeros.
  EXPECT_EQ(sock.Read(ab, 10), 10);
  for (int i = 10; i < 100; ++i) ASSERT_EQ(ab[i], 0) << i;
}

TEST(AgentSocket, ConnectsWithinItsTimeLimit) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  SOCKADDR_IN addr{};
  // The port stays 0, so the system picks a free one at the bind, and getsockname below puts it
  // into addr for the connects.
  addr.sin_family = AF_INET;
  addr.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
  int nLen = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<const SOCKADDR*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<SOCKADDR*>(&addr), &nLen), 0);

  CAgentSocket good(socket(AF_INET, SOCK_STREAM, 0));
  good.SetTimeout(2000);
  EXPECT_EQ(good.Connect(addr), 0);
  // The socket blocks again after the connect, with the time limit on reads.
  SOCKET peer = accept(listener, nullptr, nullptr);
  ASSERT_TRUE(WriteAll(peer, Words({16, 0, 0, 0})));
  CAgentMessage msg;
  CWideText error;
  EXPECT_TRUE(msg.Receive(good, error));

  // With the listener gone nobody listens on that port, so the next connect is refused.
  listener.Close();
  CAgentSocket refused(socket(AF_INET, SOCK_STREAM, 0));
  refused.SetTimeout(2000);
  EXPECT_EQ(refused.Connect(addr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}

TEST(AgentRequest, SequenceNumbersAreUniqueAcrossThreads) {
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kEach; ++i) {
        CAgentRequest request;
        seen[t].push_back(request.m_nSequence);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  // A set drops duplicates, so 8 x 200 = 1600 entries prove that no number was given twice.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_GT(*all.begin(), 1000);
  CAgentRequest request;
  EXPECT_EQ(request.m_nKind, 8);
  EXPECT_EQ(request.m_message.GetEncryption(), ENCRYPT_SESSION);
}

}  // namespace

namespace {

// A listener whose accept queue is full: further connections hang in their
// first step, as to a host that does not answer.
struct FullListener {
  SOCKET listener;
  std::vector<SOCKET> waiting;
  SOCKADDR_IN addr{};
  FullListener() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
    int nLen = sizeof addr;
    bind(listener, reinterpret_cast<const SOCKADDR*>(&addr), sizeof addr);
    listen(listener, 0);
    getsockname(listener, reinterpret_cast<SOCKADDR*>(&addr), &nLen);
    for (int i = 0; i < 4; ++i) {
      SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
      unsigned long nOn = 1;
      // Non-blocking, so that connect returns at once even for attempts that find the queue full.
      // The sockets are kept in waiting because closing them could free places in the queue.
      ioctlsocket(s, FIONBIO, &nOn);
      connect(s, reinterpret_cast<const SOCKADDR*>(&addr), sizeof addr);
      waiting.push_back(std::move(s));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
};

TEST(AgentSocket, ConnectThatHangsEndsAtTheTimeLimitOrAtAbort) {
  FullListener full;
  CAgentSocket timed(socket(AF_INET, SOCK_STREAM, 0));
  timed.SetTimeout(300);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(timed.Connect(full.addr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  CAgentSocket aborted(socket(AF_INET, SOCK_STREAM, 0));
  // A minute is far beyond the 10 seconds checked below, so an end within them must come from
  // Abort; WSAEINTR tells it from the time limit.
  aborted.SetTimeout(60000);
  std::thread stopper([&aborted] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    aborted.Abort();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(aborted.Connect(full.addr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINTR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  stopper.join();
}

}  // namespace
