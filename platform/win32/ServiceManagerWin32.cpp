#include <windows.h>

#include <atomic>

#include "platform/win32/Win32.h"

namespace {

// One service per process: the dispatcher's table names it, and these are
// its functions, reached through the entry points the system calls.
std::atomic<win32::ServiceMain> g_pfnMain{nullptr};
std::atomic<win32::ServiceControlHandler> g_pfnHandler{nullptr};

// The system's dispatcher returns as soon as the service has reported
// SERVICE_STOPPED, and the process then goes on to end, while the service's
// function may still be at work on its own thread (the controller destroys
// its server after that report). The count of service functions running lets
// ScmRunDispatcher return only once they have all returned, as the platform's
// dispatcher promises: the objects they use are destroyed after it returns.
// Lock and condition are initialised statically and never destroyed.
SRWLOCK g_mainLock = SRWLOCK_INIT;
CONDITION_VARIABLE g_mainEnded = CONDITION_VARIABLE_INIT;
unsigned g_nMainsRunning = 0;  // under g_mainLock

void WINAPI OnServiceMain(DWORD dwArgs, LPWSTR* ppszArgs) {
  // Counted before the function runs: the dispatcher cannot return with
  // success before it, as only the function reports the service stopped.
  ::AcquireSRWLockExclusive(&g_mainLock);
  ++g_nMainsRunning;
  ::ReleaseSRWLockExclusive(&g_mainLock);
  if (win32::ServiceMain pfn = g_pfnMain.load()) pfn(dwArgs, reinterpret_cast<char16_t**>(ppszArgs));
  ::AcquireSRWLockExclusive(&g_mainLock);
  --g_nMainsRunning;
  ::ReleaseSRWLockExclusive(&g_mainLock);
  ::WakeAllConditionVariable(&g_mainEnded);
}

void WINAPI OnServiceControl(DWORD dwControl) {
  if (win32::ServiceControlHandler pfn = g_pfnHandler.load()) pfn(dwControl);
}

std::uint32_t Result(BOOL bOk) { return bOk ? 0 : ::GetLastError(); }

LPCWSTR Wide(const char16_t* psz) { return reinterpret_cast<LPCWSTR>(psz); }

void* Handle(SC_HANDLE h, std::uint32_t* pnError) {
  if (!h) *pnError = ::GetLastError();
  return h;
}

// The platform's SERVICE_STATUS has the system's layout: seven DWORDs.
static_assert(sizeof(SERVICE_STATUS) == 7 * sizeof(DWORD));

}  // namespace

namespace win32 {

void* ScmOpenManager(std::uint32_t nAccess, std::uint32_t* pnError) {
  return Handle(::OpenSCManagerW(nullptr, nullptr, nAccess), pnError);
}

void* ScmCreateService(void* hManager, const char16_t* pszName, const char16_t* pszDisplayName,
                       std::uint32_t nAccess, std::uint32_t nServiceType, std::uint32_t nStartType,
                       std::uint32_t nErrorControl, const char16_t* pszBinaryPath, const char16_t* pszAccount,
                       const char16_t* pszPassword, std::uint32_t* pnError) {
  return Handle(::CreateServiceW(static_cast<SC_HANDLE>(hManager), Wide(pszName), Wide(pszDisplayName), nAccess,
                                 nServiceType, nStartType, nErrorControl, Wide(pszBinaryPath), nullptr, nullptr,
                                 nullptr, Wide(pszAccount), Wide(pszPassword)),
                pnError);
}

void* ScmOpenService(void* hManager, const char16_t* pszName, std::uint32_t nAccess, std::uint32_t* pnError) {
  return Handle(::OpenServiceW(static_cast<SC_HANDLE>(hManager), Wide(pszName), nAccess), pnError);
}

std::uint32_t ScmControl(void* hService, std::uint32_t nControl, void* pStatus) {
  return Result(::ControlService(static_cast<SC_HANDLE>(hService), nControl, static_cast<SERVICE_STATUS*>(pStatus)));
}

std::uint32_t ScmQueryStatus(void* hService, void* pStatus) {
  return Result(::QueryServiceStatus(static_cast<SC_HANDLE>(hService), static_cast<SERVICE_STATUS*>(pStatus)));
}

std::uint32_t ScmDelete(void* hService) { return Result(::DeleteService(static_cast<SC_HANDLE>(hService))); }

std::uint32_t ScmClose(void* h) { return Result(::CloseServiceHandle(static_cast<SC_HANDLE>(h))); }

std::uint32_t ScmRunDispatcher(const char16_t* pszName, ServiceMain pfnMain) {
  g_pfnMain.store(pfnMain);
  SERVICE_TABLE_ENTRYW table[2] = {};
  table[0].lpServiceName = const_cast<LPWSTR>(Wide(pszName));
  table[0].lpServiceProc = &OnServiceMain;
  const std::uint32_t nResult = Result(::StartServiceCtrlDispatcherW(table));
  ::AcquireSRWLockExclusive(&g_mainLock);
  while (g_nMainsRunning != 0) ::SleepConditionVariableSRW(&g_mainEnded, &g_mainLock, INFINITE, 0);
  ::ReleaseSRWLockExclusive(&g_mainLock);
  return nResult;
}

void* ScmRegisterHandler(const char16_t* pszName, ServiceControlHandler pfnHandler, std::uint32_t* pnError) {
  g_pfnHandler.store(pfnHandler);
  SERVICE_STATUS_HANDLE h = ::RegisterServiceCtrlHandlerW(Wide(pszName), &OnServiceControl);
  if (!h) *pnError = ::GetLastError();
  return reinterpret_cast<void*>(h);
}

std::uint32_t ScmSetStatus(void* hStatus, const void* pStatus) {
  SERVICE_STATUS status;
  CopyMemory(&status, pStatus, sizeof status);
  return Result(::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(hStatus), &status));
}

}  // namespace win32
