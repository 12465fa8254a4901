#include <windows.h>

#include <atomic>

#include "platform/win32/Win32.h"

namespace {

std::atomic<win32::ConsoleDispatch> g_pfnDispatch{nullptr};

// Runs on the thread the system starts for each console event.
BOOL WINAPI OnConsoleEvent(DWORD dwEvent) {
  win32::ConsoleDispatch pfn = g_pfnDispatch.load();
  return pfn && pfn(dwEvent) ? TRUE : FALSE;
}

}  // namespace

namespace win32 {

std::uint32_t InstallConsoleDispatch(ConsoleDispatch pfnDispatch, bool bInstall) {
  if (bInstall) g_pfnDispatch.store(pfnDispatch);
  if (!::SetConsoleCtrlHandler(&OnConsoleEvent, bInstall ? TRUE : FALSE)) return ::GetLastError();
  if (!bInstall) g_pfnDispatch.store(nullptr);
  return 0;
}

}  // namespace win32
