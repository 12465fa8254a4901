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
  DWORD dwError = 0;
  void* h = win32::ScmCreateService(hSCManager, lpServiceName, lpDisplayName, dwDesiredAccess, dwServiceType,
                                    dwStartType, dwErrorControl, lpBinaryPathName, lpServiceStartName, lpPassword,
                                    &dwError);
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
