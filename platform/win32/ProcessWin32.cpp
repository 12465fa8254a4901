#include <windows.h>

#include <vector>

#include "platform/win32/ProcessWin32.h"

namespace {

LPCWSTR Wide(const char16_t* psz) { return reinterpret_cast<LPCWSTR>(psz); }

SECURITY_ATTRIBUTES Inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return sa;
}

std::u16string FolderFrom(UINT (*pfnGet)(LPWSTR, UINT)) {
  std::u16string s(MAX_PATH, u'\0');
  for (;;) {
    const UINT n = pfnGet(reinterpret_cast<LPWSTR>(s.data()), static_cast<UINT>(s.size()));
    if (n == 0) return std::u16string();
    if (n < s.size()) {
      s.resize(n);
      return s;
    }
    s.resize(n);
  }
}

UINT SystemFolderInto(LPWSTR p, UINT n) { return ::GetSystemDirectoryW(p, n); }
UINT WindowsFolderInto(LPWSTR p, UINT n) { return ::GetSystemWindowsDirectoryW(p, n); }
UINT TempPathInto(LPWSTR p, UINT n) { return ::GetTempPathW(n, p); }

}  // namespace

namespace win32 {

std::uint32_t OpenOutputForChild(const char16_t* pszPath, bool bAppend, void** phFile) {
  SECURITY_ATTRIBUTES sa = Inheritable();
  // Appending: writes go to the end whoever else writes to the file.
  const DWORD dwAccess = bAppend ? (FILE_APPEND_DATA | SYNCHRONIZE) : GENERIC_WRITE;
  HANDLE h = ::CreateFileW(Wide(pszPath), dwAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           bAppend ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
  *phFile = h;
  return 0;
}

std::uint32_t CopyStandardForChild(int nStream, void** phCopy) {
  static const DWORD kIds[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  if (nStream < 0 || nStream > 2) return ERROR_INVALID_PARAMETER;
  HANDLE hOwn = ::GetStdHandle(kIds[nStream]);
  HANDLE hCopy = nullptr;
  if (hOwn && hOwn != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), hOwn, ::GetCurrentProcess(), &hCopy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    *phCopy = hCopy;
    return 0;
  }
  // A service has no standard streams: the child reads nothing and writes
  // into nothing.
  SECURITY_ATTRIBUTES sa = Inheritable();
  HANDLE h = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
  *phCopy = h;
  return 0;
}

std::uint32_t CopyHandleForChild(void* h, void** phCopy) {
  HANDLE hCopy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &hCopy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return ::GetLastError();
  }
  *phCopy = hCopy;
  return 0;
}

std::uint32_t StartChild(const char16_t* pszProgram, char16_t* pszCommandLine, const char16_t* pszDirectory,
                         void* const ahStandard[3], bool bOwnJob, ChildProcess* pChild) {
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = ahStandard[0];
  si.StartupInfo.hStdOutput = ahStandard[1];
  si.StartupInfo.hStdError = ahStandard[2];

  // Only the three streams are inherited, whatever else this process holds
  // that is inheritable (another thread's child streams among them). The
  // list may name a handle once only.
  HANDLE ahList[3];
  DWORD nList = 0;
  for (int i = 0; i < 3; ++i) {
    bool bListed = false;
    for (DWORD j = 0; j < nList; ++j) bListed = bListed || ahList[j] == ahStandard[i];
    if (!bListed && ahStandard[i]) ahList[nList++] = ahStandard[i];
  }
  std::vector<BYTE> attributes;
  LPPROC_THREAD_ATTRIBUTE_LIST pAttributes = nullptr;
  SIZE_T cbAttributes = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &cbAttributes);
  attributes.resize(cbAttributes);
  pAttributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (cbAttributes == 0 || !::InitializeProcThreadAttributeList(pAttributes, 1, 0, &cbAttributes)) return ::GetLastError();
  if (!::UpdateProcThreadAttribute(pAttributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, ahList, nList * sizeof(HANDLE),
                                   nullptr, nullptr)) {
    const DWORD dwError = ::GetLastError();
    ::DeleteProcThreadAttributeList(pAttributes);
    return dwError;
  }
  si.lpAttributeList = pAttributes;

  HANDLE hJob = nullptr;
  if (bOwnJob) hJob = ::CreateJobObjectW(nullptr, nullptr);
  DWORD dwFlags = EXTENDED_STARTUPINFO_PRESENT;
  // The child's own process group: a Ctrl+C at the console is not its.
  if (bOwnJob) dwFlags |= CREATE_NEW_PROCESS_GROUP;
  // Suspended until it is in its job, so that nothing it starts escapes.
  if (hJob) dwFlags |= CREATE_SUSPENDED;
  PROCESS_INFORMATION pi{};
  const BOOL bStarted = ::CreateProcessW(Wide(pszProgram), reinterpret_cast<LPWSTR>(pszCommandLine), nullptr, nullptr,
                                         TRUE, dwFlags, nullptr, Wide(pszDirectory), &si.StartupInfo, &pi);
  const DWORD dwError = bStarted ? 0 : ::GetLastError();
  ::DeleteProcThreadAttributeList(pAttributes);
  if (!bStarted) {
    if (hJob) ::CloseHandle(hJob);
    return dwError;
  }
  if (hJob) {
    if (!::AssignProcessToJobObject(hJob, pi.hProcess)) {
      ::CloseHandle(hJob);
      hJob = nullptr;
    }
    ::ResumeThread(pi.hThread);
  }
  ::CloseHandle(pi.hThread);
  pChild->hProcess = pi.hProcess;
  pChild->hJob = hJob;
  return 0;
}

std::uint32_t WaitForObject(void* h, std::uint32_t nMilliseconds) {
  switch (::WaitForSingleObject(h, nMilliseconds)) {
    case WAIT_OBJECT_0:
      return 0;
    case WAIT_TIMEOUT:
      return WAIT_TIMEOUT;
    default:
      return ::GetLastError();
  }
}

std::uint32_t ChildExitCode(void* hProcess, std::uint32_t* pnExitCode) {
  DWORD dwCode = 0;
  if (!::GetExitCodeProcess(hProcess, &dwCode)) return ::GetLastError();
  *pnExitCode = dwCode;
  return 0;
}

std::uint32_t EndChildTree(const ChildProcess& child, std::uint32_t nExitCode) {
  const BOOL bEnded = child.hJob ? ::TerminateJobObject(child.hJob, nExitCode)
                                 : ::TerminateProcess(child.hProcess, nExitCode);
  return bEnded ? 0 : ::GetLastError();
}

std::uint32_t CloseObject(void* h) { return ::CloseHandle(h) ? 0 : ::GetLastError(); }

void QuitProcess(std::uint32_t nExitCode) { ::ExitProcess(nExitCode); }

std::uint32_t CurrentProcessId() { return ::GetCurrentProcessId(); }

bool ProcessRuns(std::uint32_t nProcessId) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, nProcessId);
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;
  const bool bRuns = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return bRuns;
}

std::u16string CurrentFolder() {
  std::u16string s(MAX_PATH, u'\0');
  for (;;) {
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(s.size()), reinterpret_cast<LPWSTR>(s.data()));
    if (n == 0) return std::u16string();
    if (n < s.size()) {
      s.resize(n);
      return s;
    }
    s.resize(n);
  }
}

std::uint32_t ChangeCurrentFolder(const char16_t* pszPath) {
  return ::SetCurrentDirectoryW(Wide(pszPath)) ? 0 : ::GetLastError();
}

void UseUtf8ConsoleOutput() { ::SetConsoleOutputCP(CP_UTF8); }

std::u16string DnsHostName() {
  DWORD n = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &n);
  if (n == 0) return std::u16string();
  std::u16string s(n, u'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, reinterpret_cast<LPWSTR>(s.data()), &n)) return std::u16string();
  s.resize(n);
  return s;
}

std::u16string ProcessUserName() {
  // UNLEN (256) and the terminating zero.
  std::u16string s(257, u'\0');
  DWORD n = static_cast<DWORD>(s.size());
  if (!::GetUserNameW(reinterpret_cast<LPWSTR>(s.data()), &n) || n == 0) return std::u16string();
  s.resize(n - 1);
  return s;
}

std::u16string SystemFolder() { return FolderFrom(SystemFolderInto); }

std::u16string WindowsFolder() { return FolderFrom(WindowsFolderInto); }

std::u16string TempPathOfSystem() { return FolderFrom(TempPathInto); }

bool IsExistingFile(const char16_t* pszPath) {
  const DWORD dwAttributes = ::GetFileAttributesW(Wide(pszPath));
  return dwAttributes != INVALID_FILE_ATTRIBUTES && !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::u16string FolderPathOfHandle(void* h) {
  std::vector<wchar_t> buf(MAX_PATH);
  for (int nTry = 0; nTry < 2; ++nTry) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return std::u16string();
    if (n < buf.size()) {
      std::u16string path(reinterpret_cast<const char16_t*>(buf.data()), n);
      if (path.rfind(u"\\\\?\\UNC\\", 0) == 0) return u"\\\\" + path.substr(8);
      if (path.rfind(u"\\\\?\\", 0) == 0) return path.substr(4);
      return path;
    }
    buf.resize(n + 1);
  }
  return std::u16string();
}

}  // namespace win32
