// The security library is the system's secur32.dll, loaded by name through
// platform/Library.h: the platform's SSPI records (SecHandle, SecBuffer,
// SecPkgInfoW, SEC_WINNT_AUTH_IDENTITY_W, ...) have the system's layout, so
// its entry points are called as they are. What stays here: token
// privileges and the system version, on the system's calls.
#include "platform/Security.h"

#include "platform/Error.h"
#include "platform/win32/Win32.h"

static_assert(sizeof(SecHandle) == 2 * sizeof(void*) && sizeof(SecBuffer) == 8 + sizeof(void*));
static_assert(sizeof(TOKEN_PRIVILEGES) == 16 && sizeof(LUID) == 8);

namespace {

BOOL Result(DWORD dwError) {
  if (dwError == 0) return TRUE;
  SetLastError(dwError);
  return FALSE;
}

}  // namespace

// The process's pseudo handle; HPROCESS is never dereferenced.
HPROCESS GetCurrentProcess() { return static_cast<HPROCESS>(win32::CurrentProcess()); }

BOOL OpenProcessToken(HPROCESS hProcess, DWORD dwDesiredAccess, HTOKEN* phToken) {
  if (!phToken) return Result(ERROR_INVALID_PARAMETER);
  void* h = nullptr;
  DWORD dwError = win32::OpenToken(hProcess, dwDesiredAccess, &h);
  if (dwError == 0) *phToken = static_cast<HTOKEN>(h);
  return Result(dwError);
}

BOOL LookupPrivilegeValueW(LPCWSTR pszSystemName, LPCWSTR pszName, LUID* pLuid) {
  if (!pszName || !pLuid) return Result(ERROR_INVALID_PARAMETER);
  return Result(win32::LookupPrivilege(pszSystemName, pszName, &pLuid->LowPart, &pLuid->HighPart));
}

// ERROR_NOT_ALL_ASSIGNED (a privilege the account does not hold) is success
// with that last error, as on Windows.
BOOL AdjustTokenPrivileges(HTOKEN hToken, BOOL bDisableAll, TOKEN_PRIVILEGES* pNewState, DWORD dwBufferLength,
                           TOKEN_PRIVILEGES* pPreviousState, DWORD* pdwReturnLength) {
  constexpr DWORD kNotAllAssigned = 1300;
  DWORD dwError = win32::AdjustPrivileges(hToken, bDisableAll != FALSE, pNewState, dwBufferLength, pPreviousState,
                                          pdwReturnLength);
  SetLastError(dwError);
  return dwError == 0 || dwError == kNotAllAssigned ? TRUE : FALSE;
}

BOOL CloseHandle(HTOKEN hToken) {
  if (!hToken) return Result(ERROR_INVALID_HANDLE);
  return Result(win32::CloseKernelHandle(hToken));
}

BOOL GetVersionExW(OSVERSIONINFOW* pInfo) {
  if (!pInfo || pInfo->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW)) return Result(ERROR_INSUFFICIENT_BUFFER);
  win32::SystemVersion version{};
  if (DWORD dwError = win32::QuerySystemVersion(&version)) return Result(dwError);
  pInfo->dwMajorVersion = version.nMajor;
  pInfo->dwMinorVersion = version.nMinor;
  pInfo->dwBuildNumber = version.nBuild;
  pInfo->dwPlatformId = version.nPlatform;
  pInfo->szCSDVersion[0] = u'\0';
  return TRUE;
}

// The exchange of the security library carries every check here.
DomainLogonResult LogonToDomain(const CString&, const CString&, const CString&, DWORD& dwNtStatus) {
  dwNtStatus = 0;
  return DomainLogonResult::kNotAvailable;
}
