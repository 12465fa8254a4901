// The durable file on the system's calls: the handle shares reading only,
// so that a second writer is refused and a reader may still look; every
// write is flushed with FlushFileBuffers.
#include "platform/DurableFile.h"

#include "platform/win32/ErrorText.h"
#include "platform/win32/Win32.h"

namespace {

CString FailureText(const char16_t* pszWhat, const CString& strPath, DWORD dwError) {
  return FormatText(u"%s %s: %s", pszWhat, strPath, Win32ErrorText(dwError));
}

void* Handle(NativeHandle h) { return reinterpret_cast<void*>(h); }

}  // namespace

BOOL CDurableFile::Open(const CString& strPath, size_t nMaxBytes, std::string& bytes, CString& strError) {
  Close();
  bytes.clear();
  if (win32::IsReparsePoint(strPath)) {
    strError = FormatText(u"%s is a link; it is not used", strPath);
    return FALSE;
  }
  DWORD dwError = 0;
  void* h = win32::OpenFileHandle(strPath, win32::kAccessRead | win32::kAccessWrite, win32::kShareRead,
                                  win32::kOpenAlways, false, &dwError);
  if (!h) {
    strError = dwError == ERROR_SHARING_VIOLATION ? FormatText(u"%s is in use by another process", strPath)
                                                  : FailureText(u"Cannot open", strPath, dwError);
    return FALSE;
  }
  std::uint64_t nSize = 0;
  if (win32::HandleSize(h, &nSize) != 0 || nSize > nMaxBytes || nSize > 0xFFFFFFFFu) {
    win32::CloseFileHandle(h);
    strError = FormatText(u"%s is not a regular file of a plausible size; it is not used", strPath);
    return FALSE;
  }
  bytes.resize(static_cast<size_t>(nSize));
  std::uint32_t nGot = 0;
  dwError = win32::ReadHandleFully(h, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &nGot);
  std::uint64_t nAt = 0;
  if (nGot != bytes.size() || win32::SeekHandle(h, 0, 2, &nAt) != 0) {
    win32::CloseFileHandle(h);
    bytes.clear();
    strError = FailureText(u"Cannot read", strPath, dwError ? dwError : ERROR_HANDLE_EOF);
    return FALSE;
  }
  m_handle = reinterpret_cast<NativeHandle>(h);
  m_strPath = strPath;
  m_nSize = nGot;
  m_bBroken = false;
  return TRUE;
}

BOOL CDurableFile::Truncate(std::uint64_t nSize, CString& strError) {
  if (!IsOpen()) {
    strError = u"The file is not open";
    return FALSE;
  }
  DWORD dwError = win32::TruncateHandleAt(Handle(m_handle), nSize);
  if (dwError == 0) dwError = win32::FlushHandle(Handle(m_handle));
  if (dwError != 0) {
    strError = FailureText(u"Cannot cut", m_strPath, dwError);
    return FALSE;
  }
  m_nSize = nSize;
  m_bBroken = false;
  return TRUE;
}

BOOL CDurableFile::Append(const void* p, size_t n, CString& strError, bool bFlush) {
  if (!IsOpen() || m_bBroken) {
    strError = FormatText(u"%s cannot take records until it is opened again", m_strPath);
    return FALSE;
  }
  if (n > 0xFFFFFFFFu) {
    strError = FailureText(u"Cannot write", m_strPath, ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD dwError = win32::WriteHandle(Handle(m_handle), p, static_cast<std::uint32_t>(n));
  if (dwError == 0 && bFlush) dwError = win32::FlushHandle(Handle(m_handle));
  if (dwError == 0) {
    m_nSize += n;
    return TRUE;
  }
  strError = FailureText(u"Cannot write", m_strPath, dwError);
  if (win32::TruncateHandleAt(Handle(m_handle), m_nSize) != 0) m_bBroken = true;
  return FALSE;
}

void CDurableFile::Close() {
  if (IsOpen()) win32::CloseFileHandle(Handle(m_handle));
  m_handle = kInvalidNativeHandle;
  m_nSize = 0;
}
