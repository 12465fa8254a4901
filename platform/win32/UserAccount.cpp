// Account passwords on netapi32, through platform/win32/UserAccountWin32.h.
#include "platform/UserAccount.h"

#include <string>

#include "platform/win32/UserAccountWin32.h"

DWORD SetAccountPassword(const CString& strAccount, const CString& strNew, const CString* pstrOld) {
  return win32::SetUserPassword(strAccount.GetString(), strNew.GetString(), pstrOld ? pstrOld->GetString() : nullptr);
}

CString AccountErrorText(DWORD dwCode) {
  const std::u16string strMessage = win32::SystemMessage(dwCode);
  CString strText(strMessage.data(), static_cast<int>(strMessage.size()));
  strText.TrimRight();
  return strText;
}

BOOL IsBuiltInAdministrator(const CString& strAccount, DWORD& dwError) {
  dwError = 0;
  if (strAccount.CompareNoCase(u"Administrator") == 0) return TRUE;
  bool bRid500 = false;
  dwError = win32::IsAccountRid500(strAccount.GetString(), &bRid500);
  return dwError == 0 && bRid500 ? TRUE : FALSE;
}

// Windows accounts are named by SIDs, not numbers: no account has an id
// here.
BOOL GetUserAccountId(const CString& /*strName*/, DWORD& /*dwId*/) { return FALSE; }
