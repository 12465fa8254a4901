#include <windows.h>

#include "platform/win32/Win32.h"

namespace win32 {

std::uint32_t NetworkLogon(const char16_t* pszDomain, const char16_t* pszUser, const char16_t* pszPassword) {
  // Resolved by name: where the system lacks the call, the check gets no
  // verdict, where an import of it would end the process at the call.
  using LogonUserExWFn = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, DWORD, PHANDLE, PSID*, PVOID*, LPDWORD,
                                       PQUOTA_LIMITS);
  HMODULE hAdvapi = ::GetModuleHandleW(L"advapi32.dll");
  FARPROC pfn = hAdvapi ? ::GetProcAddress(hAdvapi, "LogonUserExW") : nullptr;
  if (!pfn) return ERROR_PROC_NOT_FOUND;
  HANDLE hToken = nullptr;
  ::SetLastError(0);
  const BOOL bLoggedOn = reinterpret_cast<LogonUserExWFn>(reinterpret_cast<void*>(pfn))(
      reinterpret_cast<LPCWSTR>(pszUser), reinterpret_cast<LPCWSTR>(pszDomain),
      reinterpret_cast<LPCWSTR>(pszPassword), LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &hToken, nullptr,
      nullptr, nullptr, nullptr);
  if (!bLoggedOn) {
    const DWORD dwError = ::GetLastError();
    return dwError != 0 ? dwError : ERROR_INVALID_FUNCTION;
  }
  // Only the verdict is used: the logon session ends with its token.
  const bool bShown = TokenShowsNetworkLogon(hToken);
  if (hToken && hToken != INVALID_HANDLE_VALUE) ::CloseHandle(hToken);
  return bShown ? 0 : kLogonNotShownError;
}

}  // namespace win32
