// The text of a Windows error code for the platform's own messages: the
// system's wording where the table holds it, else the number (project side
// of the Windows layer only).
#pragma once

#include "platform/Error.h"
#include "platform/Text.h"

inline CString Win32ErrorText(DWORD dwError) {
  CString strText;
  if (FormatSystemMessage(dwError, strText)) {
    strText.TrimRight();
    return strText;
  }
  return FormatText(u"Windows error %u", dwError);
}
