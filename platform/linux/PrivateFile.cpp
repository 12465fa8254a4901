#include "platform/PrivateFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/Folder.h"
#include "platform/Text.h"
#include "platform/linux/ReadUpTo.h"

namespace {

CString ErrnoText(const char* pszWhat, const std::string& path, int err) {
  return FromUtf8(std::string(pszWhat) + " " + path + ": " + std::strerror(err));
}

class CFd {
 public:
  explicit CFd(int fd) : m_fd(fd) {}
  ~CFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

int ReadPrivateFile(const CString& strPath, size_t nMaxBytes, std::string& bytes, CString& strError) {
  bytes.clear();
  const std::string path = ToUtf8(strPath);
  CFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return 0;
    if (errno == ELOOP) {
      strError = FromUtf8(path + " is a symbolic link; give the file itself");
      return -1;
    }
    strError = ErrnoText("Cannot open", path, errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    strError = ErrnoText("Cannot examine", path, errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    strError = FromUtf8(path + " is not a regular file");
    return -1;
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    strError = FromUtf8(path + " belongs to another user; it must belong to this account or to root");
    return -1;
  }
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    strError = FromUtf8(path + " may be read or changed by others (mode " + mode + "); make it mode 0600");
    return -1;
  }
  bool bMore = false;
  if (!ReadUpTo(fd.Get(), nMaxBytes, bytes, bMore)) {
    strError = ErrnoText("Cannot read", path, errno);
    bytes.clear();
    return -1;
  }
  if (bMore) {
    strError = FromUtf8(path + " is larger than " + std::to_string(nMaxBytes) + " bytes");
    bytes.clear();
    return -1;
  }
  return 1;
}

BOOL WritePrivateFile(const CString& strPath, const void* p, size_t n, CString& strError) {
  const std::string path = ToUtf8(strPath);
  CFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.Get() < 0) {
    strError = ErrnoText("Cannot create", path, errno);
    return FALSE;
  }
  // An existing file keeps its mode through O_CREAT: make it private too.
  if (::fchmod(fd.Get(), 0600) != 0) {
    strError = ErrnoText("Cannot protect", path, errno);
    return FALSE;
  }
  const char* pc = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd.Get(), pc, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      strError = ErrnoText("Cannot write", path, errno);
      return FALSE;
    }
    pc += w;
    n -= static_cast<size_t>(w);
  }
  return TRUE;
}

BOOL ReadFileStart(const CString& strPath, size_t nMaxBytes, std::string& bytes, bool& bTruncated,
                   CString& strError) {
  const std::string path = ToUtf8(strPath);
  bytes.clear();
  bTruncated = false;
  CFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) {
    strError = ErrnoText("Cannot open", path, errno);
    return FALSE;
  }
  if (!ReadUpTo(fd.Get(), nMaxBytes, bytes, bTruncated)) {
    strError = ErrnoText("Cannot read", path, errno);
    return FALSE;
  }
  return TRUE;
}

BOOL EnsurePrivateDirectory(const CString& strPath, CString& strError, bool /*bAdministrators*/) {
  const std::string path = ToUtf8(strPath);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    strError = ErrnoText("Cannot create the folder", path, errno);
    return FALSE;
  }
  if (!IsPrivateDirectory(strPath)) {
    strError = FromUtf8(path +
                        " is not a private folder: it must be a real folder owned by this account, mode 0700");
    return FALSE;
  }
  return TRUE;
}

namespace {

// Unlinks every entry of the open folder but "." and ".."; true when each
// went (a subfolder does not).
bool UnlinkEntries(int dirFd) {
  DIR* dir = ::fdopendir(::dup(dirFd));
  if (!dir) return false;
  bool bAll = true;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (::unlinkat(dirFd, e->d_name, 0) != 0 && errno != ENOENT) bAll = false;
  }
  ::closedir(dir);
  return bAll;
}

}  // namespace

BOOL EmptyFolder(const CString& strPath) {
  const std::string path = ToUtf8(strPath);
  CFd dirFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dirFd.Get() < 0) return FALSE;
  return UnlinkEntries(dirFd.Get()) ? TRUE : FALSE;
}

BOOL RemoveFolderAndFiles(const CString& strPath) {
  const std::string path = ToUtf8(strPath);
  CFd dirFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dirFd.Get() < 0) return errno == ENOENT;
  UnlinkEntries(dirFd.Get());
  return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

CStringArray ListSubfolders(const CString& strFolder, const CString& strPrefix) {
  CStringArray names;
  const std::string folder = ToUtf8(strFolder);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  const std::string prefix = ToUtf8(strPrefix);
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    names.push_back(FromUtf8(name));
  }
  ::closedir(dir);
  return names;
}
