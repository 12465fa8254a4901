// CAgentMessage: a message of the agent protocol (see CTypedMessage), with
// the protocol's table sizes, its field names and its communication errors.
//
// Usage, per exchange: construct (or Reset), SetOpCode and SetEncryption,
// the Add... operations, Transact, then the Get... operations on the reply.
#pragma once

#include "agent/TypedMessage.h"

class CAgentMessage : public CTypedMessage {
 public:
  // Identifiers accepted per type: 3 flags, 22 strings, 15 string lists,
  // 23 numbers, 10 number arrays.
  CAgentMessage();

  // Formats the text (at most 4096 characters), keeps the calling thread's
  // last socket error and its text, and writes them to the main log under
  // "KOR Agent for Windows".
  void ReportErrorV(LPCTSTR pszFormat, const CFormatArg* pArgs, size_t nArgs) override;
  CString FieldName(DWORD dwType, DWORD dwId) const override;
  CString FieldNameByKey(DWORD dwKey) const override;
  int GetErrorCode() const override { return m_nErrorCode; }
  CString GetErrorText() const override { return m_strErrorText; }

 private:
  int m_nErrorCode = 0;
  CString m_strErrorText;
};
