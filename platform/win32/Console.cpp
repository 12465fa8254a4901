// The console control handler on the system's own: the system runs the
// dispatcher below on a thread of its own for each event, and the dispatcher
// calls the handlers, last added first, until one handles the event.
#include "platform/Console.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/Error.h"
#include "platform/win32/ProcessWin32.h"
#include "platform/win32/Win32.h"

namespace {

std::mutex g_mutex;
std::vector<PHANDLER_ROUTINE> g_handlers;

int Dispatch(std::uint32_t nEvent) {
  std::vector<PHANDLER_ROUTINE> handlers;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    handlers = g_handlers;
  }
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    if ((*it)(nEvent)) return 1;
  }
  return 0;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE pHandler, BOOL bAdd) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (bAdd) {
    if (g_handlers.empty()) {
      if (DWORD dwError = win32::InstallConsoleDispatch(&Dispatch, true)) {
        SetLastError(dwError);
        return FALSE;
      }
    }
    g_handlers.push_back(pHandler);
    return TRUE;
  }
  auto it = std::find(g_handlers.rbegin(), g_handlers.rend(), pHandler);
  if (it == g_handlers.rend()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  g_handlers.erase(std::next(it).base());
  if (g_handlers.empty()) win32::InstallConsoleDispatch(&Dispatch, false);
  return TRUE;
}

// Winsock reports a write to a closed connection as an error; there is no
// signal to ignore.
void IgnoreBrokenPipeSignal() {}

void UseUtf8Console() { win32::UseUtf8ConsoleOutput(); }
