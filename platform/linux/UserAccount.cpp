// No account calls of this kind on Linux: see platform/UserAccount.h.
#include "platform/UserAccount.h"

#include "platform/Error.h"

DWORD SetAccountPassword(const CString& /*strAccount*/, const CString& /*strNew*/, const CString* /*pstrOld*/) {
  return ERROR_NOT_SUPPORTED;
}

CString AccountErrorText(DWORD dwCode) {
  CString strText;
  if (FormatSystemMessage(dwCode, strText)) strText.TrimRight();
  return strText;
}

BOOL IsBuiltInAdministrator(const CString& /*strAccount*/, DWORD& dwError) {
  dwError = ERROR_NOT_SUPPORTED;
  return FALSE;
}
