#include <windows.h>

#include "platform/win32/Win32.h"

namespace win32 {

void* LoadModule(const char16_t* pszName, std::uint32_t* pnError) {
  HMODULE h = ::LoadLibraryW(reinterpret_cast<LPCWSTR>(pszName));
  if (!h) *pnError = ::GetLastError();
  return h;
}

EntryPoint FindEntryPoint(void* hModule, const char* pszName, std::uint32_t* pnError) {
  FARPROC pfn = ::GetProcAddress(static_cast<HMODULE>(hModule), pszName);
  if (!pfn) {
    *pnError = ::GetLastError();
    return nullptr;
  }
  // The caller casts the entry point to its real type before calling it.
  return reinterpret_cast<EntryPoint>(reinterpret_cast<void*>(pfn));
}

std::uint32_t ReleaseModule(void* hModule) {
  return ::FreeLibrary(static_cast<HMODULE>(hModule)) ? 0 : ::GetLastError();
}

}  // namespace win32
