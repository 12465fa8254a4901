#include "support/SystemError.h"

#include "platform/Error.h"
#include "platform/SocketError.h"

namespace {

// Turns each CR LF or LF CR pair into a single blank; a lone CR or LF stays.
CString JoinLineBreaks(const CString& strIn) {
  CString out;
  const std::u16string& s = strIn.Str();
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if ((c == u'\r' || c == u'\n') && i + 1 < s.size() && s[i + 1] == (c == u'\r' ? u'\n' : u'\r')) {
      out += u' ';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

CSystemError::CSystemError() : CSystemError(GetLastError()) {}

CSystemError::CSystemError(DWORD dwCode) : m_dwCode(dwCode) {
  CString strMessage;
  if (FormatSystemMessage(dwCode, strMessage)) {
    strMessage = strMessage.Left(kMaxMessageChars);
  } else if (dwCode > 0x7FFFFFFF || !GetSocketErrorText(static_cast<int>(dwCode), strMessage)) {
    strMessage.Format(u"Unknown error %u", dwCode);
  }
  m_strText = JoinLineBreaks(strMessage);
}
