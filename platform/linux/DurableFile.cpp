#include "platform/DurableFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Text.h"
#include "platform/linux/WriteAll.h"

namespace {

CString ErrnoText(const char* pszWhat, const CString& strPath, int err) {
  return FromUtf8(std::string(pszWhat) + " " + ToUtf8(strPath) + ": " + std::strerror(err));
}

}  // namespace

BOOL CDurableFile::Open(const CString& strPath, size_t nMaxBytes, std::string& bytes, CString& strError) {
  Close();
  bytes.clear();
  const std::string path = ToUtf8(strPath);
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer for ever.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    strError = errno == ELOOP ? FromUtf8(path + " is a symbolic link; it is not used")
                              : ErrnoText("Cannot open", strPath, errno);
    return FALSE;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    strError = FromUtf8(path + " is not a regular file; it is not used");
    return FALSE;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    strError = FromUtf8(path + " is in use by another process");
    return FALSE;
  }
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  if (static_cast<unsigned long long>(st.st_size) > nMaxBytes) {
    ::close(fd);
    strError = FromUtf8(path + " is larger than any such file this system writes");
    return FALSE;
  }
  // Reads go through the regular file's blocking calls from here on.
  (void)::fcntl(fd, F_SETFL, O_APPEND);
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t r = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got != bytes.size()) {
    const int err = errno;
    ::close(fd);
    bytes.clear();
    strError = ErrnoText("Cannot read", strPath, err);
    return FALSE;
  }
  m_handle = fd;
  m_strPath = strPath;
  m_nSize = got;
  m_bBroken = false;
  return TRUE;
}

BOOL CDurableFile::Truncate(std::uint64_t nSize, CString& strError) {
  if (!IsOpen()) {
    strError = u"The file is not open";
    return FALSE;
  }
  if (::ftruncate(static_cast<int>(m_handle), static_cast<off_t>(nSize)) != 0 ||
      ::fsync(static_cast<int>(m_handle)) != 0) {
    strError = ErrnoText("Cannot cut", m_strPath, errno);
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
  const int fd = static_cast<int>(m_handle);
  if (WriteAll(fd, static_cast<const char*>(p), n) && (!bFlush || ::fdatasync(fd) == 0)) {
    m_nSize += n;
    return TRUE;
  }
  strError = ErrnoText("Cannot write", m_strPath, errno);
  if (::ftruncate(fd, static_cast<off_t>(m_nSize)) != 0) m_bBroken = true;
  return FALSE;
}

void CDurableFile::Close() {
  if (IsOpen()) ::close(static_cast<int>(m_handle));
  m_handle = kInvalidNativeHandle;
  m_nSize = 0;
}
