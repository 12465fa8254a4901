#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <ctime>

#include "platform/Text.h"
#include "platform/linux/WriteAll.h"

namespace {

CString ErrnoText(const char* pszWhat, const std::string& path, int err) {
  return FromUtf8(std::string(pszWhat) + " " + path + ": " + std::strerror(err));
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

namespace {

BOOL WriteWithMode(const CString& strPath, const void* p, size_t n, CString& strError, mode_t mode);

}  // namespace

BOOL WriteFileAtomically(const CString& strPath, const void* p, size_t n, CString& strError) {
  return WriteWithMode(strPath, p, n, strError, 0600);
}

BOOL WritePublicFileAtomically(const CString& strPath, const void* p, size_t n, CString& strError) {
  return WriteWithMode(strPath, p, n, strError, 0644);
}

namespace {

BOOL WriteWithMode(const CString& strPath, const void* p, size_t n, CString& strError, mode_t mode) {
  const std::string target = ToUtf8(strPath);
  const std::string tmp = target + ".tmp";
  // A temporary file left by a crash (or planted) is removed, never followed.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    strError = ErrnoText("Cannot remove", tmp, errno);
    return FALSE;
  }
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    strError = ErrnoText("Cannot create", tmp, errno);
    return FALSE;
  }
  // The mode as asked for, whatever the process's umask takes away.
  if (mode != 0600) (void)::fchmod(fd, mode);
  bool ok = WriteAll(fd, static_cast<const char*>(p), n) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    strError = ErrnoText("Cannot write", tmp, err);
    return FALSE;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    strError = ErrnoText("Cannot rename to", target, err);
    return FALSE;
  }
  const int dir = ::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return TRUE;
}

}  // namespace

int ReadWholeFile(const CString& strPath, size_t nMaxBytes, std::string& bytes, CString& strError) {
  const std::string path = ToUtf8(strPath);
  bytes.clear();
  // O_NONBLOCK: a FIFO planted at the path fails the regular-file test below
  // instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    strError = ErrnoText("Cannot open", path, errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_size) > nMaxBytes) {
    strError = FromUtf8("Not a regular file of a plausible size: " + path);
    ::close(fd);
    return -1;
  }
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  const int err = errno;
  ::close(fd);
  if (got != bytes.size()) {
    strError = ErrnoText("Cannot read", path, err);
    return -1;
  }
  return 1;
}

CString MoveFileAside(const CString& strPath, const CString& strSuffix) {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string from = ToUtf8(strPath);
  const std::string base = from + ToUtf8(strSuffix) + "-" + stamp;
  // Never over an earlier one: a second file set aside within the same
  // second gets a number of its own.
  for (int n = 1; n <= 100; ++n) {
    const std::string to = n == 1 ? base : base + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return FromUtf8(to);
    if (errno != EEXIST) return CString();
  }
  return CString();
}
