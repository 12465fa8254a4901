#include "agent/AgentMessage.h"

#include "log/LogFile.h"
#include "platform/SocketError.h"

namespace {
constexpr size_t kMaxErrorChars = 4095;  // a buffer of 4096 with its terminator
}

CAgentMessage::CAgentMessage() : CTypedMessage(3, 22, 15, 23, 10) {}

void CAgentMessage::ReportErrorV(LPCTSTR pszFormat, const CFormatArg* pArgs, size_t nArgs) {
  m_nErrorCode = WSAGetLastError();
  CString strText;
  strText.AppendFormatV(pszFormat, pArgs, nArgs, kMaxErrorChars);
  GetSocketErrorText(m_nErrorCode, m_strErrorText);
  GetMainLog().WriteList(u"KOR Agent for Windows",
                         CStringArray{u"Communication Error", strText, FormatText(u"Error code = %d", m_nErrorCode),
                                      FormatText(u"Error text = %s", m_strErrorText)});
}

CString CAgentMessage::FieldName(DWORD dwType, DWORD dwId) const {
  return FieldNameByKey(AgentFieldKey(dwType, dwId));
}

CString CAgentMessage::FieldNameByKey(DWORD dwKey) const { return CString(AgentFieldName(dwKey)); }
