// Whole-file replacement on the system's calls: the new contents go to a
// new temporary file beside the target, are flushed, and MoveFileExW with
// write-through replaces the target in one step.
#include "platform/AtomicFile.h"

#include <ctime>

#include "platform/Module.h"
#include "platform/win32/ErrorText.h"
#include "platform/win32/Win32.h"

namespace {

CString FailureText(const char16_t* pszWhat, const CString& strPath, DWORD dwError) {
  return FormatText(u"%s %s: %s", pszWhat, strPath, Win32ErrorText(dwError));
}

}  // namespace

BOOL WriteFileAtomically(const CString& strPath, const void* p, size_t n, CString& strError) {
  const CString strTemp = strPath + u".tmp";
  if (n > 0xFFFFFFFFu) {
    strError = FailureText(u"Cannot write", strTemp, ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A temporary file left by a crash (or planted) is removed, never followed.
  DWORD dwError = 0;
  if (!win32::RemoveFile(strTemp, &dwError) && dwError != ERROR_FILE_NOT_FOUND) {
    strError = FailureText(u"Cannot remove", strTemp, dwError);
    return FALSE;
  }
  void* h = win32::OpenFileHandle(strTemp, win32::kAccessWrite, 0, win32::kCreateNew, false, &dwError);
  if (!h) {
    strError = FailureText(u"Cannot create", strTemp, dwError);
    return FALSE;
  }
  dwError = win32::WriteHandle(h, p, static_cast<std::uint32_t>(n));
  if (dwError == 0) dwError = win32::FlushHandle(h);
  const DWORD dwClose = win32::CloseFileHandle(h);
  if (dwError == 0) dwError = dwClose;
  if (dwError != 0) {
    DWORD dwIgnored = 0;
    win32::RemoveFile(strTemp, &dwIgnored);
    strError = FailureText(u"Cannot write", strTemp, dwError);
    return FALSE;
  }
  if (DWORD dwRename = win32::RenamePath(strTemp, strPath, true)) {
    DWORD dwIgnored = 0;
    win32::RemoveFile(strTemp, &dwIgnored);
    strError = FailureText(u"Cannot rename to", strPath, dwRename);
    return FALSE;
  }
  return TRUE;
}

int ReadWholeFile(const CString& strPath, size_t nMaxBytes, std::string& bytes, CString& strError) {
  bytes.clear();
  if (win32::IsReparsePoint(strPath)) {
    strError = u"Not a regular file of a plausible size: " + strPath;
    return -1;
  }
  DWORD dwError = 0;
  void* h = win32::OpenFileHandle(strPath, win32::kAccessRead,
                                  win32::kShareRead | win32::kShareWrite | win32::kShareDelete, win32::kOpenExisting,
                                  false, &dwError);
  if (!h) {
    if (dwError == ERROR_FILE_NOT_FOUND) return 0;
    strError = FailureText(u"Cannot open", strPath, dwError);
    return -1;
  }
  std::uint64_t nSize = 0;
  if (win32::HandleSize(h, &nSize) != 0 || nSize > nMaxBytes || nSize > 0xFFFFFFFFu) {
    win32::CloseFileHandle(h);
    strError = u"Not a regular file of a plausible size: " + strPath;
    return -1;
  }
  bytes.resize(static_cast<size_t>(nSize));
  std::uint32_t nGot = 0;
  dwError = win32::ReadHandleFully(h, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &nGot);
  win32::CloseFileHandle(h);
  if (nGot != bytes.size()) {
    strError = FailureText(u"Cannot read", strPath, dwError ? dwError : ERROR_HANDLE_EOF);
    return -1;
  }
  return 1;
}

CString MoveFileAside(const CString& strPath, const CString& strSuffix) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_s(&tm, &now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const CString strBase = strPath + strSuffix + u"-" + CString(stamp);
  // Never over an earlier one: a second file set aside within the same
  // second gets a number of its own.
  for (int n = 1; n <= 100; ++n) {
    const CString strTo = n == 1 ? strBase : FormatText(u"%s-%d", strBase, n);
    const DWORD dwError = win32::RenamePath(strPath, strTo, false);
    if (dwError == 0) return strTo;
    if (dwError != ERROR_ALREADY_EXISTS && dwError != ERROR_FILE_EXISTS) return CString();
  }
  return CString();
}

BOOL WritePublicFileAtomically(const CString& strPath, const void* p, size_t n, CString& strError) {
  // The folder's access list decides who reads it.
  return WriteFileAtomically(strPath, p, n, strError);
}
