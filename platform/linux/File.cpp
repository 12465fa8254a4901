#include "platform/File.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Text.h"

int CFileException::CauseFromErrno(int err) {
  switch (err) {
    case ENOENT: return fileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return badPath;
    case EMFILE:
    case ENFILE: return tooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return accessDenied;
    case EBADF: return invalidFile;
    case EIO: return hardIO;
    case EWOULDBLOCK: return sharingViolation;
    case ENOSPC:
    case EDQUOT: return diskFull;
    case ESPIPE:
    case EOVERFLOW: return badSeek;
    default: return genericException;
  }
}

BOOL CFile::Open(const CString& strPath, UINT nOpenFlags, CFileException* pError) {
  Abort();
  m_strPath = strPath;
  int flags = O_CLOEXEC;
  switch (nOpenFlags & 3) {
    case modeWrite: flags |= O_WRONLY; break;
    case modeReadWrite: flags |= O_RDWR; break;
    default: flags |= O_RDONLY; break;
  }
  if (nOpenFlags & modeCreate) {
    flags |= O_CREAT;
    if (!(nOpenFlags & modeNoTruncate)) flags |= O_TRUNC;
  }
  UINT share = nOpenFlags & 0x70;
  int lockOp = share == shareDenyNone || share == shareDenyRead ? LOCK_SH : LOCK_EX;
  if (share == shareCompat && (nOpenFlags & 3) == modeRead) lockOp = LOCK_SH;

  std::string path = ToUtf8(strPath);
  // Truncation must wait until the lock is held, or an open that then meets a
  // sharing violation would already have emptied the other holder's file.
  bool truncate = (flags & O_TRUNC) != 0;
  flags &= ~O_TRUNC;
  int fd = ::open(path.c_str(), flags, m_createMode);
  if (fd < 0) {
    int err = errno;
    if (pError) *pError = CFileException(CFileException::CauseFromErrno(err), err, strPath);
    return FALSE;
  }
  // Windows does not open a folder as a file; Linux would, and a later read
  // would fail in a less telling way.
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    if (pError) *pError = CFileException(CFileException::accessDenied, EISDIR, strPath);
    return FALSE;
  }
  if (flock(fd, lockOp | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (pError) *pError = CFileException(CFileException::CauseFromErrno(err), err, strPath);
    return FALSE;
  }
  // A file that is already empty (the usual case of a file just created) is
  // not truncated: on a journalling file system that costs as much as all
  // the rest of a small write.
  if (truncate && fstat(fd, &st) == 0 && st.st_size == 0) truncate = false;
  if (truncate && ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    if (pError) *pError = CFileException(CFileException::CauseFromErrno(err), err, strPath);
    return FALSE;
  }
  m_fd = fd;
  return TRUE;
}

void CFile::ThrowErrno(int err) const { throw CFileException(CFileException::CauseFromErrno(err), err, m_strPath); }

UINT CFile::Read(void* pBuf, UINT nCount) {
  if (m_fd < 0) throw CFileException(CFileException::invalidFile, EBADF, m_strPath);
  size_t done = 0;
  char* p = static_cast<char*>(pBuf);
  while (done < nCount) {
    ssize_t n = ::read(m_fd, p + done, nCount - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<UINT>(done);
}

void CFile::Write(const void* pBuf, UINT nCount) {
  if (m_fd < 0) throw CFileException(CFileException::invalidFile, EBADF, m_strPath);
  size_t done = 0;
  const char* p = static_cast<const char*>(pBuf);
  while (done < nCount) {
    ssize_t n = ::write(m_fd, p + done, nCount - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(errno);
    }
    done += static_cast<size_t>(n);
  }
}

std::uint64_t CFile::Seek(std::int64_t lOff, UINT nFrom) {
  int whence = nFrom == current ? SEEK_CUR : (nFrom == end ? SEEK_END : SEEK_SET);
  off_t r = ::lseek(m_fd, static_cast<off_t>(lOff), whence);
  if (r < 0) ThrowErrno(errno);
  return static_cast<std::uint64_t>(r);
}

std::uint64_t CFile::GetLength() const {
  struct stat st {};
  if (fstat(m_fd, &st) != 0) ThrowErrno(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

void CFile::Flush() {
  if (m_fd >= 0 && ::fdatasync(m_fd) != 0 && errno != EINVAL) ThrowErrno(errno);
}

void CFile::Close() {
  if (m_fd < 0) return;
  int fd = m_fd;
  m_fd = -1;
  if (::close(fd) != 0) ThrowErrno(errno);
}

void CFile::Abort() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}
