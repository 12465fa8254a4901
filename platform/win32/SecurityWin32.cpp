#include <windows.h>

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
