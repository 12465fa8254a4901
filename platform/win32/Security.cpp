// The security library is the system's secur32.dll, loaded by name through
// platform/Library.h: the platform's SSPI records (SecHandle, SecBuffer,
// SecPkgInfoW, SEC_WINNT_AUTH_IDENTITY_W, ...) have the system's layout, so
// its entry points are called as they are. What stays here: token
// privileges, the system version and the domain's logon, on the system's
// calls.
#include "platform/Security.h"

#include "platform/Error.h"
#include "platform/win32/Win32.h"

static_assert(sizeof(SecHandle) == 2 * sizeof(void*) && sizeof(SecBuffer) == 8 + sizeof(void*));
static_assert(sizeof(TOKEN_PRIVILEGES) == 16 && sizeof(LUID) == 8);
static_assert(kLogonNotShownError == win32::kLogonNotShownError);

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

namespace {

// LogonUserExW's errors for the domain's statuses of a logon.
struct CLogonErrorStatus {
  DWORD dwError, dwNtStatus;
};
constexpr CLogonErrorStatus kLogonErrorStatus[] = {
    {1326, STATUS_LOGON_FAILURE},         // ERROR_LOGON_FAILURE: a wrong password or an unknown user
    {1327, STATUS_ACCOUNT_RESTRICTION},   // ERROR_ACCOUNT_RESTRICTION
    {1328, STATUS_INVALID_LOGON_HOURS},   // ERROR_INVALID_LOGON_HOURS
    {1329, STATUS_INVALID_WORKSTATION},   // ERROR_INVALID_WORKSTATION
    {1330, STATUS_PASSWORD_EXPIRED},      // ERROR_PASSWORD_EXPIRED
    {1331, STATUS_ACCOUNT_DISABLED},      // ERROR_ACCOUNT_DISABLED
    {1793, STATUS_ACCOUNT_EXPIRED},       // ERROR_ACCOUNT_EXPIRED
    {1907, STATUS_PASSWORD_MUST_CHANGE},  // ERROR_PASSWORD_MUST_CHANGE
    {1909, STATUS_ACCOUNT_LOCKED_OUT},    // ERROR_ACCOUNT_LOCKED_OUT
};

// The errors of a domain nobody answers for: no controller found, an
// unknown domain, a broken trust between this computer and the domain.
constexpr DWORD kNoDomainErrors[] = {
    1311,  // ERROR_NO_LOGON_SERVERS
    1355,  // ERROR_NO_SUCH_DOMAIN
    1786,  // ERROR_NO_TRUST_LSA_SECRET
    1787,  // ERROR_NO_TRUST_SAM_ACCOUNT
    1788,  // ERROR_TRUSTED_DOMAIN_FAILURE
    1789,  // ERROR_TRUSTED_RELATIONSHIP_FAILURE
    1908,  // ERROR_DOMAIN_CONTROLLER_NOT_FOUND
};

}  // namespace

DomainLogonResult LogonToDomain(const CString& strDomain, const CString& strUserName, const CString& strPassword,
                                DWORD& dwNtStatus) {
  dwNtStatus = 0;
  const DWORD dwError = win32::NetworkLogon(strDomain.IsEmpty() ? nullptr : strDomain.GetString(),
                                            strUserName.GetString(), strPassword.GetString());
  if (dwError == 0) return DomainLogonResult::kAnswered;
  for (const CLogonErrorStatus& e : kLogonErrorStatus) {
    if (e.dwError == dwError) {
      dwNtStatus = e.dwNtStatus;
      return DomainLogonResult::kAnswered;
    }
  }
  for (DWORD dwNoDomain : kNoDomainErrors) {
    if (dwNoDomain == dwError) return DomainLogonResult::kNoDomain;
  }
  dwNtStatus = dwError;
  return DomainLogonResult::kFailed;
}
