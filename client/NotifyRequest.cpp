#include "client/NotifyRequest.h"

#include <cstring>
#include <string>

#include "platform/Text.h"
#include "platform/Time.h"

namespace {

// A body line and its key. The body is built in a fixed buffer, never in a
// growing string, so that no copy of the password is left behind in storage
// given up on the way.
class CBodyWriter {
 public:
  ~CBodyWriter() { SecureZero(m_body, sizeof m_body); }
  // Appends "KEY value\n" with the value in Windows-1252. FALSE with the
  // reason in strError.
  BOOL Append(const char* pszKey, const char* pszField, const CString& strValue, bool bSecret, CString& strError) {
    // A line feed would start a line of its own, another field among them;
    // a carriage return is the value's (the controller judges it).
    if (strValue.Find(u'\n') >= 0 || strValue.Find(u'\0') >= 0) {
      strError.Format(u"the %s holds a line break", pszField);
      return FALSE;
    }
    bool bLossy = false;
    std::string strAnsi = WideToAnsi(strValue.Str(), &bLossy);
    const size_t nValue = strAnsi.size();
    BOOL bResult = FALSE;
    if (bLossy) {
      if (bSecret) strError = u"the password holds a character that Windows-1252 cannot hold";
      else strError.Format(u"the %s '%s' holds a character that Windows-1252 cannot hold", pszField, strValue);
    } else if (nValue >= PACKET_FIELD_SIZE) {
      // The controller keeps at most 1023 bytes of a value.
      strError.Format(u"the %s is longer than %u bytes", pszField, PACKET_FIELD_SIZE - 1);
    } else if (!Put(pszKey, std::strlen(pszKey)) || !Put(" ", 1) || !Put(strAnsi.data(), nValue) || !Put("\n", 1)) {
      strError = u"the fields do not fit into one packet";
    } else {
      bResult = TRUE;
    }
    SecureZero(strAnsi.data(), strAnsi.size());
    return bResult;
  }
  const char* Data() const { return m_body; }
  size_t Size() const { return m_nSize; }

 private:
  // The body keeps its last byte zero.
  bool Put(const char* p, size_t n) {
    if (n > PACKET_BODY_SIZE - 1 - m_nSize) return false;
    std::memcpy(m_body + m_nSize, p, n);
    m_nSize += n;
    return true;
  }
  char m_body[PACKET_BODY_SIZE] = {};
  size_t m_nSize = 0;
};

}  // namespace

BOOL BuildRequestPacket(const CNotifyRequest& r, BYTE* packet, CString& strError) {
  if (r.strUserName.IsEmpty() || r.strSystem.IsEmpty()) {
    strError = u"the user name and the system are required";
    return FALSE;
  }
  CBodyWriter body;
  const BOOL bFields = body.Append("@USERNAME", "user name", r.strUserName, false, strError) &&
                       body.Append("@SYSTEM", "system", r.strSystem, false, strError) &&
                       (!r.bPassword || body.Append("@PASSWORD", "password", r.strPassword, true, strError)) &&
                       body.Append("@TIMESTAMP", "time stamp", r.strTimestamp, false, strError) &&
                       body.Append("@HOSTNAME", "host name", r.strHostName, false, strError) &&
                       body.Append("@HOSTTYPE", "host type", r.strHostType, false, strError) &&
                       body.Append("@HOSTUSER", "host user", r.strHostUser, false, strError) &&
                       body.Append("@CHANGE", "change", r.bChange ? CString(u"1") : CString(u"0"), false, strError);
  if (!bFields) return FALSE;
  SYSTEMTIME st;
  GetLocalTime(&st);
  CNotificationPacket::Build(packet, body.Data(), body.Size(), r.dwFlags,
                             static_cast<DWORD>(CTime::GetCurrentTime().GetTime()), st.wMilliseconds);
  return TRUE;
}

BOOL ReadReplyPacket(const BYTE* packet, CNotifyReply& reply, CString& strError) {
  for (size_t i = 0; i < 4; ++i) {
    if (GetPacketWord(packet, PACKET_OFFSET_MAGIC + 4 * i) != PACKET_MAGIC[i]) {
      strError = u"the reply's header is invalid";
      return FALSE;
    }
  }
  // Deciphered in a copy of its own: the caller's packet stays as received.
  BYTE received[PACKET_SIZE];
  std::memcpy(received, packet, sizeof received);
  CNotificationPacket answer(received, FALSE);
  if (!answer.m_bValid) {
    strError = u"the reply's checksum does not match";
    return FALSE;
  }
  const DWORD dwFlags = answer.GetFlags();
  if (dwFlags != PACKET_REPLY_ACCEPTED && dwFlags != PACKET_REPLY_REJECTED) {
    strError.Format(u"the reply's flags %u are neither accepted nor rejected", dwFlags);
    return FALSE;
  }
  const char* pText = reinterpret_cast<const char*>(received + PACKET_OFFSET_BODY);
  reply.bAccepted = dwFlags == PACKET_REPLY_ACCEPTED;
  reply.strText = FromAnsi(std::string_view(pText, strnlen(pText, PACKET_BODY_SIZE)));
  return TRUE;
}
