#include "listener/NotificationPacket.h"

#include <cstdio>
#include <cstring>

#include "crypto/Blowfish.h"
#include "crypto/Checksum.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace {

constexpr size_t kBodyKeyLength = 22;

// The body key: "%08X-%08X-%04X" of size, seconds and milliseconds, used as
// its first 22 bytes without a terminating zero (a milliseconds field above
// 0xFFFF formats longer; only 22 bytes count, on both sides).
void MakeBodyKey(const BYTE* pPacket, char (&key)[40]) {
  std::snprintf(key, sizeof key, "%08X-%08X-%04X", static_cast<unsigned>(GetPacketWord(pPacket, PACKET_OFFSET_SIZE)),
                static_cast<unsigned>(GetPacketWord(pPacket, PACKET_OFFSET_SECONDS)),
                static_cast<unsigned>(GetPacketWord(pPacket, PACKET_OFFSET_MILLISECONDS)));
}

DWORD BodyChecksum(const BYTE* pBody, DWORD dwSeed) {
  CAdditiveChecksum checksum;
  return checksum.Update(pBody, PACKET_BODY_SIZE, dwSeed);
}

// The usual decimal conversion: leading blanks, an optional sign, digits;
// anything else ends the number, no digits give 0. Out-of-range values stop
// at the limits of a 32-bit number.
int ParseDecimal(const char* p, size_t n) {
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '\r' || p[i] == '\v' || p[i] == '\f')) ++i;
  bool bNegative = false;
  if (i < n && (p[i] == '+' || p[i] == '-')) bNegative = p[i++] == '-';
  long long v = 0;
  while (i < n && p[i] >= '0' && p[i] <= '9') {
    v = v * 10 + (p[i++] - '0');
    if (v > 2147483648LL) v = 2147483648LL;
  }
  if (bNegative) v = -v;
  if (v > 2147483647LL) v = 2147483647LL;
  return static_cast<int>(v);
}

// Copies a value into a field buffer, cut to the buffer's size.
void CopyField(char (&field)[PACKET_FIELD_SIZE], const char* p, size_t n) {
  if (n > PACKET_FIELD_SIZE - 1) n = PACKET_FIELD_SIZE - 1;
  SecureZero(field, sizeof field);
  std::memcpy(field, p, n);
}

CString FieldText(const char* psz) { return FromAnsi(std::string_view(psz, strnlen(psz, PACKET_FIELD_SIZE))); }

}  // namespace

DWORD GetPacketWord(const BYTE* p, size_t n) {
  return static_cast<DWORD>(p[n]) | static_cast<DWORD>(p[n + 1]) << 8 | static_cast<DWORD>(p[n + 2]) << 16 |
         static_cast<DWORD>(p[n + 3]) << 24;
}

void SetPacketWord(BYTE* p, size_t n, DWORD v) {
  p[n] = static_cast<BYTE>(v);
  p[n + 1] = static_cast<BYTE>(v >> 8);
  p[n + 2] = static_cast<BYTE>(v >> 16);
  p[n + 3] = static_cast<BYTE>(v >> 24);
}

void CNotificationPacket::Build(BYTE* pPacket, const char* pText, size_t nTextLength, DWORD dwFlags, DWORD dwSeconds,
                                DWORD dwMilliseconds) {
  std::memset(pPacket, 0, PACKET_SIZE);
  BYTE* pBody = pPacket + PACKET_OFFSET_BODY;
  if (nTextLength > PACKET_BODY_SIZE - 1) nTextLength = PACKET_BODY_SIZE - 1;
  if (nTextLength) std::memcpy(pBody, pText, nTextLength);
  SetPacketWord(pPacket, PACKET_OFFSET_SIZE, PACKET_SIZE);
  for (int i = 0; i < 4; ++i) SetPacketWord(pPacket, PACKET_OFFSET_MAGIC + 4 * static_cast<size_t>(i), PACKET_MAGIC[i]);
  SetPacketWord(pPacket, PACKET_OFFSET_FLAGS, dwFlags);
  SetPacketWord(pPacket, PACKET_OFFSET_SECONDS, dwSeconds);
  SetPacketWord(pPacket, PACKET_OFFSET_MILLISECONDS, dwMilliseconds);
  SetPacketWord(pPacket, PACKET_OFFSET_CHECKSUM, BodyChecksum(pBody, dwSeconds));
  char key[40];
  MakeBodyKey(pPacket, key);
  CBlowfish cipher(key, static_cast<int>(kBodyKeyLength));
  cipher.Encrypt(pBody, PACKET_BODY_SIZE);
}

BOOL CNotificationPacket::DecipherBody(BYTE* pPacket) {
  char key[40];
  MakeBodyKey(pPacket, key);
  CBlowfish cipher(key, static_cast<int>(kBodyKeyLength));
  BYTE* pBody = pPacket + PACKET_OFFSET_BODY;
  cipher.Decrypt(pBody, PACKET_BODY_SIZE);
  return BodyChecksum(pBody, GetPacketWord(pPacket, PACKET_OFFSET_SECONDS)) ==
         GetPacketWord(pPacket, PACKET_OFFSET_CHECKSUM);
}

CNotificationPacket::CNotificationPacket(const char* pszText, BOOL bAccepted) {
  SYSTEMTIME st;
  GetLocalTime(&st);
  const DWORD dwSeconds = static_cast<DWORD>(CTime::GetCurrentTime().GetTime());
  const char* p = pszText ? pszText : "";
  Build(m_packet, p, strnlen(p, PACKET_BODY_SIZE), bAccepted ? PACKET_REPLY_ACCEPTED : PACKET_REPLY_REJECTED, dwSeconds,
        st.wMilliseconds & 0xFFFFu);
}

CNotificationPacket::CNotificationPacket(BYTE* pReceived, BOOL bParseBody) {
  Reset();
  std::memcpy(m_packet, pReceived, PACKET_SIZE);
  if (!DecipherBody(pReceived)) {
    m_bValid = FALSE;
    return;
  }
  if (!bParseBody) {
    m_bValid = TRUE;
    return;
  }
  ParseBody(pReceived + PACKET_OFFSET_BODY);
  m_bValid = m_szUserName[0] != '\0' && m_szSystem[0] != '\0';
}

CNotificationPacket::~CNotificationPacket() { SecureZero(m_szPassword, sizeof m_szPassword); }

void CNotificationPacket::Reset() {
  m_nChange = 0;
  m_bValid = FALSE;
  std::memset(m_packet, 0, sizeof m_packet);
  for (char* p : {m_szHostName, m_szHostType, m_szHostUser, m_szPassword, m_szSystem, m_szTimestamp, m_szUserName}) {
    SecureZero(p, PACKET_FIELD_SIZE);
  }
}

void CNotificationPacket::ParseBody(const BYTE* pBody) {
  const char* p = reinterpret_cast<const char*>(pBody);
  const size_t nEnd = strnlen(p, PACKET_BODY_SIZE);
  size_t nStart = 0;
  while (nStart < nEnd) {
    const void* pFeed = std::memchr(p + nStart, '\n', nEnd - nStart);
    size_t nLineEnd = pFeed ? static_cast<size_t>(static_cast<const char*>(pFeed) - p) : nEnd;
    // A CR that ends the line (CR LF, or the text's end) is part of the
    // line end, not of the value: a client that ends its lines with CR LF is
    // read as one that ends them with LF. A CR anywhere else stays in the
    // value, and the connection refuses it.
    size_t nLength = nLineEnd - nStart;
    if (nLength > 0 && p[nLineEnd - 1] == '\r') --nLength;
    ParseLine(p + nStart, nLength);
    nStart = nLineEnd + 1;
  }
}

void CNotificationPacket::ParseLine(const char* pLine, size_t n) {
  if (n == 0 || pLine[0] == '#') return;
  const void* pSpace = std::memchr(pLine, ' ', n);
  const size_t nKey = pSpace ? static_cast<size_t>(static_cast<const char*>(pSpace) - pLine) : n;
  const char* pValue = pSpace ? pLine + nKey + 1 : pLine + n;
  const size_t nValue = pSpace ? n - nKey - 1 : 0;
  const std::string_view key(pLine, nKey);
  if (key == "@USERNAME") CopyField(m_szUserName, pValue, nValue);
  else if (key == "@SYSTEM") CopyField(m_szSystem, pValue, nValue);
  else if (key == "@PASSWORD") CopyField(m_szPassword, pValue, nValue);
  else if (key == "@TIMESTAMP") CopyField(m_szTimestamp, pValue, nValue);
  else if (key == "@HOSTNAME") CopyField(m_szHostName, pValue, nValue);
  else if (key == "@HOSTTYPE") CopyField(m_szHostType, pValue, nValue);
  else if (key == "@HOSTUSER") CopyField(m_szHostUser, pValue, nValue);
  else if (key == "@CHANGE") m_nChange = ParseDecimal(pValue, nValue);
}

CString CNotificationPacket::GetHostName() const { return FieldText(m_szHostName); }
CString CNotificationPacket::GetHostType() const { return FieldText(m_szHostType); }
CString CNotificationPacket::GetHostUser() const { return FieldText(m_szHostUser); }
CString CNotificationPacket::GetPassword() const { return FieldText(m_szPassword); }
CString CNotificationPacket::GetSystem() const { return FieldText(m_szSystem); }
CString CNotificationPacket::GetTimestamp() const { return FieldText(m_szTimestamp); }
CString CNotificationPacket::GetUserName() const { return FieldText(m_szUserName); }
