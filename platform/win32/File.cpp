// CFile on CreateFileW. The share modes are the system's own: a deny-write
// open leaves others reading only, an exclusive one nothing; a conflict is
// the system's sharing violation (cause 11).
#include "platform/File.h"

#include "platform/Error.h"
#include "platform/win32/Win32.h"

namespace {

int CauseFromWin32(DWORD dwError) {
  switch (dwError) {
    case ERROR_FILE_NOT_FOUND: return CFileException::fileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME: return CFileException::badPath;
    case ERROR_TOO_MANY_OPEN_FILES: return CFileException::tooManyOpenFiles;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return CFileException::accessDenied;
    case ERROR_INVALID_HANDLE: return CFileException::invalidFile;
    case ERROR_SHARING_VIOLATION: return CFileException::sharingViolation;
    case ERROR_LOCK_VIOLATION: return CFileException::lockViolation;
    case ERROR_DISK_FULL: return CFileException::diskFull;
    case ERROR_HANDLE_EOF: return CFileException::endOfFile;
    default: return CFileException::genericException;
  }
}

void* Native(NativeHandle h) { return reinterpret_cast<void*>(h); }

}  // namespace

// The errno values of the Linux side have no meaning here.
int CFileException::CauseFromErrno(int /*err*/) { return genericException; }

BOOL CFile::Open(const CString& strPath, UINT nOpenFlags, CFileException* pError) {
  Abort();
  m_strPath = strPath;
  DWORD dwAccess = 0;
  switch (nOpenFlags & 3) {
    case modeWrite: dwAccess = win32::kAccessWrite; break;
    case modeReadWrite: dwAccess = win32::kAccessRead | win32::kAccessWrite; break;
    default: dwAccess = win32::kAccessRead; break;
  }
  DWORD dwShare = win32::kShareRead | win32::kShareWrite | win32::kShareDelete;
  switch (nOpenFlags & 0x70) {
    case shareExclusive: dwShare = 0; break;
    case shareDenyWrite: dwShare = win32::kShareRead; break;
    case shareDenyRead: dwShare = win32::kShareWrite; break;
    case shareCompat:
      // The class library opens a compatibility-mode file exclusively,
      // except for reading.
      if ((nOpenFlags & 3) != modeRead) dwShare = 0;
      break;
    default: break;
  }
  DWORD dwDisposition = win32::kOpenExisting;
  if (nOpenFlags & modeCreate) dwDisposition = (nOpenFlags & modeNoTruncate) ? win32::kOpenAlways : win32::kCreateAlways;
  DWORD dwError = 0;
  void* h = win32::OpenFileHandle(strPath, dwAccess, dwShare, dwDisposition, false, &dwError);
  if (!h) {
    if (pError) *pError = CFileException(CauseFromWin32(dwError), static_cast<long>(dwError), strPath);
    return FALSE;
  }
  m_fd = reinterpret_cast<NativeHandle>(h);
  return TRUE;
}

void CFile::ThrowErrno(int err) const {
  throw CFileException(CauseFromWin32(static_cast<DWORD>(err)), err, m_strPath);
}

UINT CFile::Read(void* pBuf, UINT nCount) {
  if (m_fd == kInvalidNativeHandle) ThrowErrno(static_cast<int>(ERROR_INVALID_HANDLE));
  UINT nDone = 0;
  char* p = static_cast<char*>(pBuf);
  while (nDone < nCount) {
    std::uint32_t nRead = 0;
    if (DWORD dwError = win32::ReadHandle(Native(m_fd), p + nDone, nCount - nDone, &nRead)) {
      ThrowErrno(static_cast<int>(dwError));
    }
    if (nRead == 0) break;
    nDone += nRead;
  }
  return nDone;
}

void CFile::Write(const void* pBuf, UINT nCount) {
  if (m_fd == kInvalidNativeHandle) ThrowErrno(static_cast<int>(ERROR_INVALID_HANDLE));
  if (DWORD dwError = win32::WriteHandle(Native(m_fd), pBuf, nCount)) ThrowErrno(static_cast<int>(dwError));
}

std::uint64_t CFile::Seek(std::int64_t lOff, UINT nFrom) {
  std::uint64_t nPosition = 0;
  if (DWORD dwError = win32::SeekHandle(Native(m_fd), lOff, nFrom, &nPosition)) {
    throw CFileException(CFileException::badSeek, static_cast<long>(dwError), m_strPath);
  }
  return nPosition;
}

std::uint64_t CFile::GetLength() const {
  std::uint64_t nSize = 0;
  if (DWORD dwError = win32::HandleSize(Native(m_fd), &nSize)) ThrowErrno(static_cast<int>(dwError));
  return nSize;
}

void CFile::Flush() {
  if (m_fd == kInvalidNativeHandle) return;
  if (DWORD dwError = win32::FlushHandle(Native(m_fd))) ThrowErrno(static_cast<int>(dwError));
}

void CFile::Close() {
  if (m_fd == kInvalidNativeHandle) return;
  void* h = Native(m_fd);
  m_fd = kInvalidNativeHandle;
  if (DWORD dwError = win32::CloseFileHandle(h)) ThrowErrno(static_cast<int>(dwError));
}

void CFile::Abort() {
  if (m_fd != kInvalidNativeHandle) win32::CloseFileHandle(Native(m_fd));
  m_fd = kInvalidNativeHandle;
}
