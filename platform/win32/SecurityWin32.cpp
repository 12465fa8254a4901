#include <windows.h>

#include <vector>

#include "platform/win32/Win32.h"

namespace win32 {

void* CurrentProcess() { return ::GetCurrentProcess(); }

std::uint32_t OpenToken(void* hProcess, std::uint32_t nAccess, void** phToken) {
  HANDLE h = nullptr;
  if (!::OpenProcessToken(hProcess, nAccess, &h)) return ::GetLastError();
  *phToken = h;
  return 0;
}

std::uint32_t LookupPrivilege(const char16_t* pszSystem, const char16_t* pszName, std::uint32_t* pLow,
                              std::int32_t* pHigh) {
  LUID luid{};
  if (!::LookupPrivilegeValueW(reinterpret_cast<LPCWSTR>(pszSystem), reinterpret_cast<LPCWSTR>(pszName), &luid)) {
    return ::GetLastError();
  }
  *pLow = luid.LowPart;
  *pHigh = luid.HighPart;
  return 0;
}

std::uint32_t AdjustPrivileges(void* hToken, bool bDisableAll, void* pNewState, std::uint32_t nLength,
                               void* pPreviousState, std::uint32_t* pnReturnLength) {
  DWORD dwReturned = 0;
  // AdjustTokenPrivileges succeeds when it assigned only some of the
  // privileges; the last error then says ERROR_NOT_ALL_ASSIGNED.
  ::SetLastError(0);
  BOOL bOk = ::AdjustTokenPrivileges(hToken, bDisableAll ? TRUE : FALSE, static_cast<PTOKEN_PRIVILEGES>(pNewState),
                                     nLength, static_cast<PTOKEN_PRIVILEGES>(pPreviousState),
                                     pnReturnLength ? &dwReturned : nullptr);
  if (pnReturnLength) *pnReturnLength = dwReturned;
  DWORD dwError = ::GetLastError();
  if (!bOk) return dwError ? dwError : ERROR_INVALID_FUNCTION;
  return dwError;
}

std::uint32_t CloseKernelHandle(void* h) { return ::CloseHandle(h) ? 0 : ::GetLastError(); }

bool TokenShowsNetworkLogon(void* hToken) {
  TOKEN_STATISTICS given{}, own{};
  DWORD cb = 0;
  if (!hToken || !::GetTokenInformation(hToken, TokenStatistics, &given, sizeof given, &cb)) return false;
  HANDLE hOwn = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &hOwn)) return false;
  const BOOL bOwn = ::GetTokenInformation(hOwn, TokenStatistics, &own, sizeof own, &cb);
  ::CloseHandle(hOwn);
  // A logon makes a logon session of its own; the caller's is none.
  if (!bOwn || (given.AuthenticationId.LowPart == own.AuthenticationId.LowPart &&
                given.AuthenticationId.HighPart == own.AuthenticationId.HighPart)) {
    return false;
  }
  cb = 0;
  ::GetTokenInformation(hToken, TokenGroups, nullptr, 0, &cb);
  if (cb < sizeof(TOKEN_GROUPS)) return false;
  std::vector<BYTE> groups(cb);
  if (!::GetTokenInformation(hToken, TokenGroups, groups.data(), cb, &cb)) return false;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID pNetwork = nullptr;
  if (!::AllocateAndInitializeSid(&nt, 1, SECURITY_NETWORK_RID, 0, 0, 0, 0, 0, 0, 0, &pNetwork)) return false;
  const auto* pGroups = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
  bool bNetwork = false;
  for (DWORD i = 0; i < pGroups->GroupCount && !bNetwork; ++i) {
    bNetwork = ::EqualSid(pGroups->Groups[i].Sid, pNetwork) != FALSE;
  }
  ::FreeSid(pNetwork);
  return bNetwork;
}

std::uint32_t QuerySystemVersion(SystemVersion* pVersion) {
  // RtlGetVersion reports the system as it is; GetVersionExW reports an
  // older one to executables without a compatibility manifest.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE hNtdll = ::GetModuleHandleW(L"ntdll.dll");
  FARPROC pfn = hNtdll ? ::GetProcAddress(hNtdll, "RtlGetVersion") : nullptr;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!pfn || reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(pfn))(&info) != 0) {
    return ERROR_PROC_NOT_FOUND;
  }
  pVersion->nMajor = info.dwMajorVersion;
  pVersion->nMinor = info.dwMinorVersion;
  pVersion->nBuild = info.dwBuildNumber;
  pVersion->nPlatform = info.dwPlatformId;
  return 0;
}

}  // namespace win32
