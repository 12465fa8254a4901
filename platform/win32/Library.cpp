// Libraries loaded by the system's loader: the names the controller loads
// ("secur32.dll", "Iphlpapi.dll") are the system's own libraries.
#include "platform/Library.h"

#include "platform/Error.h"
#include "platform/win32/Win32.h"

HMODULE LoadLibraryW(LPCWSTR pszLibFileName) {
  if (!pszLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD dwError = 0;
  void* h = win32::LoadModule(pszLibFileName, &dwError);
  if (!h) SetLastError(dwError ? dwError : ERROR_MOD_NOT_FOUND);
  // The handle is the system's; CLibraryModule is never defined here.
  return static_cast<HMODULE>(h);
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR pszProcName) {
  if (!hModule || !pszProcName) {
    SetLastError(hModule ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  DWORD dwError = 0;
  win32::EntryPoint pfn = win32::FindEntryPoint(hModule, pszProcName, &dwError);
  if (!pfn) SetLastError(dwError ? dwError : ERROR_PROC_NOT_FOUND);
  return pfn;
}

BOOL FreeLibrary(HMODULE hModule) {
  if (!hModule) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (DWORD dwError = win32::ReleaseModule(hModule)) {
    SetLastError(dwError);
    return FALSE;
  }
  return TRUE;
}
