// CSocketErrorText: a socket error code looked up in the socket error table.
#pragma once

#include "platform/CString.h"

class CSocketErrorText {
 public:
  // m_bKnown 1 and the table's text for a code of the table; otherwise
  // m_bKnown 0 and "Unknown Windows socket error <code>".
  explicit CSocketErrorText(int nCode);

  BOOL m_bKnown = FALSE;
  int m_nCode = 0;
  CString m_strText;
};
