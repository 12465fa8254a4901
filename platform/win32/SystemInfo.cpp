// The computer's name, its processor and its accounts, from the system.
#include "platform/SystemInfo.h"

#include <string>

#include "platform/Error.h"
#include "platform/win32/ProcessWin32.h"
#include "platform/win32/Win32.h"

CString GetLocalHostName() { return CString(win32::DnsHostName()); }
CString GetProcessUserName() { return CString(win32::ProcessUserName()); }
CString GetSystemTypeName() { return u"Windows"; }
bool IsServerSystem() { return win32::IsServerProduct(); }

BOOL GetComputerNameA(char* lpBuffer, DWORD* nSize) {
  if (!nSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string strName;
  if (!win32::ComputerName(strName)) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  const DWORD nNeeded = static_cast<DWORD>(strName.size() + 1);
  if (!lpBuffer || *nSize < nNeeded) {
    *nSize = nNeeded;
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  strName.copy(lpBuffer, strName.size());
  lpBuffer[strName.size()] = '\0';
  *nSize = nNeeded - 1;
  return TRUE;
}

void GetSystemInfo(SYSTEM_INFO* lpSystemInfo) {
  win32::ProcessorInfo info{};
  win32::Processor(&info);
  *lpSystemInfo = SYSTEM_INFO{};
  lpSystemInfo->wProcessorArchitecture = info.nArchitecture;
  lpSystemInfo->dwPageSize = info.nPageSize;
  lpSystemInfo->dwNumberOfProcessors = info.nProcessors;
  lpSystemInfo->dwProcessorType = info.nType;
  lpSystemInfo->wProcessorLevel = info.nLevel;
  lpSystemInfo->wProcessorRevision = info.nRevision;
}

BOOL LookupAccountNameW(LPCWSTR lpSystemName, LPCWSTR lpAccountName, PSID Sid, DWORD* cbSid,
                        char16_t* ReferencedDomainName, DWORD* cchReferencedDomainName, SID_NAME_USE* peUse) {
  if (!lpAccountName || !cbSid || !cchReferencedDomainName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int nUse = 0;
  DWORD dwError = win32::LookupAccount(lpSystemName, lpAccountName, Sid, cbSid, ReferencedDomainName,
                                       cchReferencedDomainName, &nUse);
  if (dwError != 0) {
    SetLastError(dwError);
    return FALSE;
  }
  if (peUse) *peUse = static_cast<SID_NAME_USE>(nUse);
  return TRUE;
}
