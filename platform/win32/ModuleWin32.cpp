#include <windows.h>

#include "platform/win32/Win32.h"

namespace {

LPCWSTR Wide(const char16_t* psz) { return reinterpret_cast<LPCWSTR>(psz); }
const char16_t* Narrowed(const wchar_t* psz) { return reinterpret_cast<const char16_t*>(psz); }

}  // namespace

namespace win32 {

std::u16string ModulePath() {
  std::u16string strPath(MAX_PATH, u'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, reinterpret_cast<LPWSTR>(strPath.data()),
                                   static_cast<DWORD>(strPath.size()));
    if (n == 0) return std::u16string();
    if (n < strPath.size()) {
      strPath.resize(n);
      return strPath;
    }
    strPath.resize(strPath.size() * 2);
  }
}

bool ReadEnvironment(const char16_t* pszName, std::u16string& strValue) {
  std::u16string strBuffer(256, u'\0');
  for (;;) {
    ::SetLastError(0);
    DWORD n = ::GetEnvironmentVariableW(Wide(pszName), reinterpret_cast<LPWSTR>(strBuffer.data()),
                                        static_cast<DWORD>(strBuffer.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
      strValue.clear();
      return true;
    }
    if (n < strBuffer.size()) {
      strBuffer.resize(n);
      strValue = strBuffer;
      return true;
    }
    strBuffer.resize(n);
  }
}

bool WriteEnvironment(const char16_t* pszName, const char16_t* pszValue) {
  return ::SetEnvironmentVariableW(Wide(pszName), Wide(pszValue)) != FALSE;
}

bool PathAttributes(const char16_t* pszPath, bool* pbDirectory) {
  DWORD dwAttributes = ::GetFileAttributesW(Wide(pszPath));
  if (dwAttributes == INVALID_FILE_ATTRIBUTES) return false;
  if (pbDirectory) *pbDirectory = (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return true;
}

bool PathAccessible(const char16_t* pszPath, bool bDirectory, bool bWrite) {
  DWORD dwAccess = GENERIC_READ | (bWrite ? GENERIC_WRITE : 0);
  DWORD dwFlags = bDirectory ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL;
  HANDLE h = ::CreateFileW(Wide(pszPath), dwAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, dwFlags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

bool MakeDirectory(const char16_t* pszPath, std::uint32_t* pnError) {
  if (::CreateDirectoryW(Wide(pszPath), nullptr)) return true;
  *pnError = ::GetLastError();
  return false;
}

bool RemoveFile(const char16_t* pszPath, std::uint32_t* pnError) {
  if (::DeleteFileW(Wide(pszPath))) return true;
  *pnError = ::GetLastError();
  return false;
}

std::u16string ProcessCommandLine() { return Narrowed(::GetCommandLineW()); }

// The shell's library is loaded when a command line is split, and only then:
// linked, it would be loaded with every module of the system, the password
// filter inside the security authority among them, which never splits one.
using SplitFunction = LPWSTR*(WINAPI*)(LPCWSTR, int*);

SplitFunction ShellSplit() {
  static const SplitFunction s_pfn = [] {
    HMODULE h = ::LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return h ? reinterpret_cast<SplitFunction>(reinterpret_cast<void*>(::GetProcAddress(h, "CommandLineToArgvW")))
             : nullptr;
  }();
  return s_pfn;
}

std::vector<std::u16string> SplitCommandLine(const char16_t* pszLine) {
  std::vector<std::u16string> args;
  int nArgs = 0;
  const SplitFunction pfnSplit = ShellSplit();
  if (!pfnSplit) return args;
  LPWSTR* ppszArgs = pfnSplit(Wide(pszLine), &nArgs);
  if (!ppszArgs) return args;
  for (int i = 0; i < nArgs; ++i) args.emplace_back(Narrowed(ppszArgs[i]));
  ::LocalFree(ppszArgs);
  return args;
}

}  // namespace win32
