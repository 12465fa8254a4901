// CSystemError: a Windows error code and its text as one log line.
#pragma once

#include "platform/CString.h"

class CSystemError {
 public:
  // The calling thread's last error (GetLastError).
  CSystemError();
  // The text of dwCode: the system's message, else the socket error table's
  // text, else "Unknown error <code>"; every CR LF or LF CR pair becomes one
  // blank, so a message ending in CR LF ends in one blank.
  explicit CSystemError(DWORD dwCode);

  DWORD m_dwCode = 0;
  CString m_strText;

  // The largest message taken from the message table, in characters.
  static constexpr int kMaxMessageChars = 511;
};
