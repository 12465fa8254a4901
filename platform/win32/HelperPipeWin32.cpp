#include <windows.h>

#include <atomic>
#include <cwchar>

#include "platform/win32/Win32.h"

namespace {

// Waits for an overlapped operation on h at most nMilliseconds; on time out
// the operation is cancelled and over when this returns.
DWORD Finish(HANDLE h, OVERLAPPED& ov, BOOL bStarted, DWORD nMilliseconds, DWORD* pnDone) {
  DWORD dwError = bStarted ? 0 : ::GetLastError();
  if (!bStarted && dwError != ERROR_IO_PENDING) return dwError;
  if (::WaitForSingleObject(ov.hEvent, nMilliseconds) != WAIT_OBJECT_0) {
    ::CancelIoEx(h, &ov);
    ::GetOverlappedResult(h, &ov, pnDone, TRUE);
    return WAIT_TIMEOUT;
  }
  if (!::GetOverlappedResult(h, &ov, pnDone, FALSE)) return ::GetLastError();
  return 0;
}

class CEvent {
 public:
  CEvent() : m_h(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~CEvent() {
    if (m_h) ::CloseHandle(m_h);
  }
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;
  HANDLE Get() const { return m_h; }

 private:
  HANDLE m_h;
};

}  // namespace

namespace win32 {

std::uint32_t MakeHelperPipe(std::uint32_t nMaxMessage, void** phOwn, void** phChild) {
  static std::atomic<unsigned> s_nSerial{0};
  wchar_t szName[96];
  std::swprintf(szName, sizeof szName / sizeof szName[0], L"\\\\.\\pipe\\credflow-helper-%lu-%u-%llu",
                ::GetCurrentProcessId(), s_nSerial.fetch_add(1), ::GetTickCount64());
  // One instance, made here first: nobody else's pipe of that name is taken
  // for this one, and nobody else may open this one once it is connected.
  HANDLE hOwn = ::CreateNamedPipeW(
      szName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, nMaxMessage,
      nMaxMessage, 0, nullptr);
  if (hOwn == INVALID_HANDLE_VALUE) return ::GetLastError();
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE hChild = ::CreateFileW(szName, GENERIC_READ | GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (hChild == INVALID_HANDLE_VALUE) {
    const DWORD dwError = ::GetLastError();
    ::CloseHandle(hOwn);
    return dwError;
  }
  // The one client must be the end opened just now, by this process.
  ULONG nClient = 0;
  DWORD dwMode = PIPE_READMODE_MESSAGE;
  if (!::GetNamedPipeClientProcessId(hOwn, &nClient) || nClient != ::GetCurrentProcessId() ||
      !::SetNamedPipeHandleState(hChild, &dwMode, nullptr, nullptr)) {
    const DWORD dwError = ::GetLastError();
    ::CloseHandle(hChild);
    ::CloseHandle(hOwn);
    return dwError != 0 ? dwError : ERROR_ACCESS_DENIED;
  }
  *phOwn = hOwn;
  *phChild = hChild;
  return 0;
}

std::uint32_t SendOnHelperPipe(void* hOwn, const void* p, std::uint32_t n, std::uint32_t nMilliseconds) {
  CEvent event;
  if (!event.Get()) return ::GetLastError();
  OVERLAPPED ov{};
  ov.hEvent = event.Get();
  DWORD nDone = 0;
  const BOOL bStarted = ::WriteFile(hOwn, p, n, nullptr, &ov);
  DWORD dwError = Finish(hOwn, ov, bStarted, nMilliseconds, &nDone);
  if (dwError == 0 && nDone != n) dwError = ERROR_NO_DATA;
  return dwError;
}

std::uint32_t ReceiveOnHelperPipe(void* hOwn, void* p, std::uint32_t nMax, std::uint32_t* pnGot,
                                  std::uint32_t nMilliseconds) {
  *pnGot = 0;
  CEvent event;
  if (!event.Get()) return ::GetLastError();
  OVERLAPPED ov{};
  ov.hEvent = event.Get();
  DWORD nDone = 0;
  const BOOL bStarted = ::ReadFile(hOwn, p, nMax, nullptr, &ov);
  const DWORD dwError = Finish(hOwn, ov, bStarted, nMilliseconds, &nDone);
  if (dwError == 0) *pnGot = nDone;
  return dwError;
}

void* HelperPipeOfStandardInput() {
  HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD dwFlags = 0;
  if (!h || h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_PIPE ||
      !::GetNamedPipeInfo(h, &dwFlags, nullptr, nullptr, nullptr) || (dwFlags & PIPE_SERVER_END) != 0 ||
      (dwFlags & PIPE_TYPE_MESSAGE) == 0) {
    return nullptr;
  }
  DWORD dwMode = PIPE_READMODE_MESSAGE;
  if (!::SetNamedPipeHandleState(h, &dwMode, nullptr, nullptr)) return nullptr;
  return h;
}

std::uint32_t ReadHelperMessage(void* h, void* p, std::uint32_t nMax, std::uint32_t* pnGot) {
  DWORD nDone = 0;
  *pnGot = 0;
  if (!::ReadFile(h, p, nMax, &nDone, nullptr)) return ::GetLastError();
  *pnGot = nDone;
  return 0;
}

std::uint32_t WriteHelperMessage(void* h, const void* p, std::uint32_t n) {
  DWORD nDone = 0;
  if (!::WriteFile(h, p, n, &nDone, nullptr)) return ::GetLastError();
  return nDone == n ? 0 : ERROR_NO_DATA;
}

std::uint32_t ProcessIdOfHandle(void* hProcess) { return ::GetProcessId(hProcess); }

void EndQuietlyOnFaults() { ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX); }

}  // namespace win32
