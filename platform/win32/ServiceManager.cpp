// The Service Control Manager itself. Handles are the manager's; the
// dispatcher and the control handler reach the service's functions through
// entry points of ServiceManagerWin32.cpp.
#include "platform/ServiceManager.h"

#include "platform/Error.h"
#include "platform/win32/Win32.h"

namespace {

thread_local CServiceManagerStep t_noStep;

BOOL Result(DWORD dwError) {
  if (dwError == 0) return TRUE;
  SetLastError(dwError);
  return FALSE;
}

SC_HANDLE Handle(void* h, DWORD dwError) {
  if (!h) SetLastError(dwError ? dwError : ERROR_INVALID_HANDLE);
  return static_cast<SC_HANDLE>(h);
}

// The manager reads the binary path as a command line: a path holding a
// blank ("C:\Program Files\...") goes in quotes, or the manager would start
// the first word of it ("C:\Program.exe") where such a file exists.
CString QuotedBinaryPath(const char16_t* pszPath) {
  CString strPath(pszPath);
  if (strPath.IsEmpty() || strPath[0] == u'"' || strPath.FindOneOf(u" \t") < 0) return strPath;
  return u"\"" + strPath + u"\"";
}

// The forms of an account that "-install" may be given, as the manager takes
// them: a name without a domain is an account of this computer (".\name");
// "LocalSystem" is the local system account (no account); LocalService and
// NetworkService, bare or with "NT AUTHORITY\", are the system's service
// accounts and take no password. "DOMAIN\name", ".\name" and "name@domain"
// go as they stand.
struct CAccount {
  bool bLocalSystem = false;
  bool bNoPassword = false;
  CString strName;
};

CAccount ServiceAccount(const char16_t* pszAccount) {
  CAccount account;
  CString strName(pszAccount ? pszAccount : u"");
  if (strName.IsEmpty() || strName.CompareNoCase(u"LocalSystem") == 0 ||
      strName.CompareNoCase(u".\\LocalSystem") == 0) {
    account.bLocalSystem = true;
    return account;
  }
  CString strBare = strName;
  if (strBare.Left(13).CompareNoCase(u"NT AUTHORITY\\") == 0) strBare = strBare.Mid(13);
  if (strBare.CompareNoCase(u"LocalService") == 0 || strBare.CompareNoCase(u"NetworkService") == 0) {
    account.strName = u"NT AUTHORITY\\" + strBare;
    account.bNoPassword = true;
    return account;
  }
  account.strName = strName.FindOneOf(u"\\@") >= 0 ? strName : u".\\" + strName;
  return account;
}

}  // namespace

// The manager runs no commands of its own: there is never a failed step.
const CServiceManagerStep& GetLastServiceManagerStep() {
  t_noStep = CServiceManagerStep();
  return t_noStep;
}

SC_HANDLE OpenSCManagerW(const char16_t* lpMachineName, const char16_t* lpDatabaseName, DWORD dwDesiredAccess) {
  if (lpMachineName || lpDatabaseName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD dwError = 0;
  void* h = win32::ScmOpenManager(dwDesiredAccess, &dwError);
  return Handle(h, dwError);
}

SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, const char16_t* lpServiceName, const char16_t* lpDisplayName,
                         DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                         const char16_t* lpBinaryPathName, const char16_t* /*lpLoadOrderGroup*/, DWORD* lpdwTagId,
                         const char16_t* /*lpDependencies*/, const char16_t* lpServiceStartName,
                         const char16_t* lpPassword) {
  if (lpdwTagId) *lpdwTagId = 0;
  const CString strBinary = QuotedBinaryPath(lpBinaryPathName);
  const CAccount account = ServiceAccount(lpServiceStartName);
  DWORD dwError = 0;
  void* h = win32::ScmCreateService(hSCManager, lpServiceName, lpDisplayName, dwDesiredAccess, dwServiceType,
                                    dwStartType, dwErrorControl, strBinary,
                                    account.bLocalSystem ? nullptr : account.strName.GetString(),
                                    account.bLocalSystem || account.bNoPassword ? u"" : lpPassword, &dwError);
  return Handle(h, dwError);
}

// The extras are a unit's: the Service Control Manager has none.
SC_HANDLE CreateServiceUnitW(SC_HANDLE hSCManager, const char16_t* lpServiceName, const char16_t* lpDisplayName,
                             DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                             const char16_t* lpBinaryPathName, const char16_t* lpServiceStartName,
                             const char16_t* lpPassword, const CServiceUnitExtras& /*extras*/) {
  return CreateServiceW(hSCManager, lpServiceName, lpDisplayName, dwDesiredAccess, dwServiceType, dwStartType,
                        dwErrorControl, lpBinaryPathName, nullptr, nullptr, nullptr, lpServiceStartName, lpPassword);
}

SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, const char16_t* lpServiceName, DWORD dwDesiredAccess) {
  DWORD dwError = 0;
  void* h = win32::ScmOpenService(hSCManager, lpServiceName, dwDesiredAccess, &dwError);
  return Handle(h, dwError);
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, SERVICE_STATUS* lpServiceStatus) {
  SERVICE_STATUS status;
  BOOL bOk = Result(win32::ScmControl(hService, dwControl, &status));
  if (lpServiceStatus) *lpServiceStatus = status;
  return bOk;
}

BOOL QueryServiceStatus(SC_HANDLE hService, SERVICE_STATUS* lpServiceStatus) {
  if (!lpServiceStatus) return Result(ERROR_INVALID_PARAMETER);
  return Result(win32::ScmQueryStatus(hService, lpServiceStatus));
}

BOOL DeleteService(SC_HANDLE hService) { return Result(win32::ScmDelete(hService)); }

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
  if (!hSCObject) return Result(ERROR_INVALID_HANDLE);
  return Result(win32::ScmClose(hSCObject));
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceTable) {
  if (!lpServiceTable || !lpServiceTable[0].lpServiceName || !lpServiceTable[0].lpServiceProc) {
    return Result(ERROR_INVALID_PARAMETER);
  }
  return Result(win32::ScmRunDispatcher(lpServiceTable[0].lpServiceName, lpServiceTable[0].lpServiceProc));
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(const char16_t* lpServiceName, LPHANDLER_FUNCTION lpHandlerProc) {
  DWORD dwError = 0;
  void* h = win32::ScmRegisterHandler(lpServiceName, lpHandlerProc, &dwError);
  if (!h) SetLastError(dwError ? dwError : ERROR_INVALID_HANDLE);
  return static_cast<SERVICE_STATUS_HANDLE>(h);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, const SERVICE_STATUS* lpServiceStatus) {
  if (!lpServiceStatus) return Result(ERROR_INVALID_PARAMETER);
  return Result(win32::ScmSetStatus(hServiceStatus, lpServiceStatus));
}
