// CNotificationPacket: one packet of the password-filter protocol, a request
// from a client or the controller's reply.
//
// Wire format, 4132 bytes, every header field a 32-bit number, least
// significant byte first:
//   0 size (4132), 4 four magic words, 20 flags, 24 seconds, 28 milliseconds,
//   32 checksum (additive, over the plaintext body, seeded with seconds),
//   36 body (4096 bytes of ANSI text, zero-padded, enciphered with Blowfish
//      under the key "%08X-%08X-%04X" of size, seconds and milliseconds).
//
// The object keeps the packet as it travels (the body enciphered) and the
// text fields of a parsed request. The password field is wiped when the
// object is reset or destroyed.
#pragma once

#include <cstddef>

#include "platform/CString.h"
#include "platform/Types.h"

constexpr DWORD PACKET_SIZE = 4132;
constexpr DWORD PACKET_HEADER_SIZE = 36;
constexpr DWORD PACKET_BODY_SIZE = 4096;
constexpr DWORD PACKET_FIELD_SIZE = 1024;
constexpr DWORD PACKET_MAGIC[4] = {0x54617256, 0x6F782020, 0x43726564, 0x466C6F77};

// Offsets of the header fields.
constexpr size_t PACKET_OFFSET_SIZE = 0;
constexpr size_t PACKET_OFFSET_MAGIC = 4;
constexpr size_t PACKET_OFFSET_FLAGS = 20;
constexpr size_t PACKET_OFFSET_SECONDS = 24;
constexpr size_t PACKET_OFFSET_MILLISECONDS = 28;
constexpr size_t PACKET_OFFSET_CHECKSUM = 32;
constexpr size_t PACKET_OFFSET_BODY = 36;

// Request flags.
constexpr DWORD PACKET_FORWARD = 0x08;
constexpr DWORD PACKET_NEW_PASSWORD = 0x10;
constexpr DWORD PACKET_TEST_MODE = 0x20;
constexpr DWORD PACKET_OLD_PASSWORD = 0x40;
// Reply flags.
constexpr DWORD PACKET_REPLY_ACCEPTED = 3;
constexpr DWORD PACKET_REPLY_REJECTED = 5;

// Reads and writes a little-endian 32-bit header field.
DWORD GetPacketWord(const BYTE* pPacket, size_t nOffset);
void SetPacketWord(BYTE* pPacket, size_t nOffset, DWORD dwValue);

class CNotificationPacket {
 public:
  // Builds a reply carrying pszText (ANSI, zero-terminated; cut at 4095
  // bytes), flags 3 when bAccepted, else 5, stamped with the current time.
  CNotificationPacket(const char* pszText, BOOL bAccepted);
  // Takes the PACKET_SIZE received bytes at pReceived, whose body is
  // deciphered there in place (the object's copy keeps the enciphered body),
  // checks the checksum and, with bParseBody, parses the body's fields.
  // m_bValid tells the result: the checksum matched and, when parsed, both
  // the user name and the system are present. The magic words are not
  // checked here: the connection handler checks them first.
  CNotificationPacket(BYTE* pReceived, BOOL bParseBody);
  virtual ~CNotificationPacket();
  CNotificationPacket(const CNotificationPacket&) = delete;
  CNotificationPacket& operator=(const CNotificationPacket&) = delete;

  // m_nChange and m_bValid 0, every field empty (the password wiped), the
  // packet all zero.
  void Reset();

  CString GetHostName() const;
  CString GetHostType() const;
  CString GetHostUser() const;
  // The caller wipes the returned text when it is done with it.
  CString GetPassword() const;
  CString GetSystem() const;
  CString GetTimestamp() const;
  CString GetUserName() const;

  DWORD GetFlags() const { return GetPacketWord(m_packet, PACKET_OFFSET_FLAGS); }
  DWORD GetMagic(int i) const { return GetPacketWord(m_packet, PACKET_OFFSET_MAGIC + 4 * static_cast<size_t>(i)); }
  const BYTE* GetBytes() const { return m_packet; }

  // Lays out a whole packet as a sender does: the body text (nTextLength
  // bytes, cut at 4095) zero-padded, the header with the given flags and
  // time, the checksum, then the body enciphered. Clients and replies are
  // built the same way.
  static void Build(BYTE* pPacket, const char* pText, size_t nTextLength, DWORD dwFlags, DWORD dwSeconds,
                    DWORD dwMilliseconds);
  // Deciphers the body of pPacket in place and tells whether it matches the
  // packet's checksum.
  static BOOL DecipherBody(BYTE* pPacket);

  int m_nChange = 0;
  BOOL m_bValid = FALSE;
  BYTE m_packet[PACKET_SIZE] = {};
  char m_szHostName[PACKET_FIELD_SIZE] = {};
  char m_szHostType[PACKET_FIELD_SIZE] = {};
  char m_szHostUser[PACKET_FIELD_SIZE] = {};
  char m_szPassword[PACKET_FIELD_SIZE] = {};
  char m_szSystem[PACKET_FIELD_SIZE] = {};
  char m_szTimestamp[PACKET_FIELD_SIZE] = {};
  char m_szUserName[PACKET_FIELD_SIZE] = {};

 private:
  void ParseBody(const BYTE* pBody);
  void ParseLine(const char* pLine, size_t nLength);
};
