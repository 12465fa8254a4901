// The registry calls on the system's registry. Handles are the system's
// HKEY values, except the predefined root: the platform's
// HKEY_LOCAL_MACHINE is 0x80000002 zero-extended, the system's is the same
// number sign-extended, so the root is mapped on the way in.
//
// The store functions of the Linux registry file have no file behind them
// here: there is no path, no parse and no broken file to report.
#include "platform/Registry.h"

#include <mutex>

#include "platform/win32/Win32.h"

namespace {

void* Key(HKEY h) { return h == HKEY_LOCAL_MACHINE ? win32::LocalMachineKey() : static_cast<void*>(h); }

LONG Code(DWORD dwCode) { return static_cast<LONG>(dwCode); }

std::mutex g_handlerMutex;
std::function<bool(const CString&)> g_problemHandler;

}  // namespace

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired, PHKEY phkResult) {
  if (!phkResult) return Code(ERROR_INVALID_PARAMETER);
  void* h = nullptr;
  DWORD r = win32::RegistryOpen(Key(hKey), lpSubKey, samDesired, &h);
  if (r == ERROR_SUCCESS) *phkResult = static_cast<HKEY>(h);
  return Code(r);
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*Reserved*/, LPWSTR /*lpClass*/, DWORD /*dwOptions*/,
                     REGSAM samDesired, const void* /*lpSecurityAttributes*/, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
  if (!phkResult) return Code(ERROR_INVALID_PARAMETER);
  void* h = nullptr;
  DWORD r = win32::RegistryCreate(Key(hKey), lpSubKey, samDesired, &h, lpdwDisposition);
  if (r == ERROR_SUCCESS) *phkResult = static_cast<HKEY>(h);
  return Code(r);
}

LONG RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  return RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, phkResult,
                         nullptr);
}

LONG RegCloseKey(HKEY hKey) {
  if (hKey == HKEY_LOCAL_MACHINE) return Code(ERROR_SUCCESS);
  return Code(win32::RegistryClose(Key(hKey)));
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD /*lpReserved*/, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  return Code(win32::RegistryQuery(Key(hKey), lpValueName, lpType, lpData, lpcbData));
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD /*Reserved*/, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
  return Code(win32::RegistrySet(Key(hKey), lpValueName, dwType, lpData, cbData));
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  return Code(win32::RegistryDeleteValueOf(Key(hKey), lpValueName));
}

LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD /*lpReserved*/,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpcchValueName) return Code(ERROR_INVALID_PARAMETER);
  return Code(win32::RegistryEnumValueAt(Key(hKey), dwIndex, lpValueName, lpcchValueName, lpType, lpData, lpcbData));
}

LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD /*lpReserved*/,
                   LPWSTR lpClass, LPDWORD lpcchClass, void* /*lpftLastWriteTime*/) {
  if (!lpcchName) return Code(ERROR_INVALID_PARAMETER);
  DWORD r = win32::RegistryEnumKeyAt(Key(hKey), dwIndex, lpName, lpcchName);
  // The class is not asked of the system: it comes back empty, as the
  // header says.
  if (r == ERROR_SUCCESS && lpClass && lpcchClass && *lpcchClass > 0) lpClass[0] = u'\0';
  if (r == ERROR_SUCCESS && lpcchClass) *lpcchClass = 0;
  return Code(r);
}

LONG RegQueryInfoKeyW(HKEY hKey, LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcValues,
                      LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen) {
  return Code(win32::RegistryInfo(Key(hKey), lpcSubKeys, lpcbMaxSubKeyLen, lpcValues, lpcbMaxValueNameLen,
                                  lpcbMaxValueLen));
}

LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) { return Code(win32::RegistryDeleteKeyOf(Key(hKey), lpSubKey)); }

LONG RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) { return Code(win32::RegistryDeleteTreeOf(Key(hKey), lpSubKey)); }

// ---- The store: the system's registry has no file.

CString RegGetFilePath() { return CString(); }
void RegSetFilePath(const CString& /*strPath*/) {}
bool RegGetFileProblem(CString& /*strProblem*/) { return false; }

void RegSetProblemHandler(std::function<bool(const CString&)> handler) {
  std::lock_guard<std::mutex> g(g_handlerMutex);
  g_problemHandler = std::move(handler);
}

std::uint64_t RegGetParseCount() { return 0; }
std::uint64_t RegGetParseFailureCount() { return 0; }

// Export and import of the text format: RegistryText.cpp.
