#include "platform/FolderHandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/Random.h"
#include "platform/Text.h"
#include "platform/linux/ReadUpTo.h"

namespace {

CString Reason(const std::string& what, int err) { return FromUtf8(what + ": " + std::strerror(err)); }

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Whether a folder's owner and mode let nobody else swap what it holds.
bool IsSafeFolder(const struct stat& st, const std::string& path, CString& strError) {
  if (!S_ISDIR(st.st_mode)) {
    strError = FromUtf8(path + " is not a folder");
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    strError = FromUtf8(path + " belongs to user " + std::to_string(st.st_uid) +
                        ", neither root nor this process's user");
    return false;
  }
  const bool bSticky = (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !bSticky) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    strError = FromUtf8(path + " (mode " + mode + ") may be written by others, who could swap what it holds");
    return false;
  }
  return true;
}


bool WriteAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t k = ::write(fd, c, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    c += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The names in the open folder fd (which it does not close), "." and ".."
// left out; false when it cannot be read.
bool EntryNames(int fd, std::vector<std::string>& names) {
  names.clear();
  const int dupFd = ::dup(fd);
  if (dupFd < 0) return false;
  DIR* dir = ::fdopendir(dupFd);
  if (!dir) {
    ::close(dupFd);
    return false;
  }
  ::rewinddir(dir);
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return true;
}

// Removes everything below the open folder fd (which it does not close).
bool RemoveBelow(int fd) {
  std::vector<std::string> names;
  if (!EntryNames(fd, names)) return false;
  bool bOk = true;
  for (const std::string& name : names) {
    if (::unlinkat(fd, name.c_str(), 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) {
      bOk = false;
      continue;
    }
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      bOk = false;
      continue;
    }
    bOk = RemoveBelow(sub) && bOk;
    ::close(sub);
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) bOk = false;
  }
  return bOk;
}

}  // namespace

void CloseNativeHandle(NativeHandle h) {
  if (h >= 0) ::close(static_cast<int>(h));
}

CFolderHandle::CFolderHandle(CFolderHandle&& other) noexcept
    : m_handle(std::exchange(other.m_handle, kInvalidNativeHandle)), m_strPath(std::move(other.m_strPath)) {}

CFolderHandle& CFolderHandle::operator=(CFolderHandle&& other) noexcept {
  if (this != &other) {
    Close();
    m_handle = std::exchange(other.m_handle, kInvalidNativeHandle);
    m_strPath = std::move(other.m_strPath);
  }
  return *this;
}

void CFolderHandle::Close() {
  CloseNativeHandle(m_handle);
  m_handle = kInvalidNativeHandle;
}

BOOL CFolderHandle::OpenSecure(const CString& strPath, CString& strError) {
  Close();
  std::string path = ToUtf8(strPath);
  if (path.empty()) {
    strError = u"no folder named";
    return FALSE;
  }
  if (path[0] != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) {
      strError = Reason("the current folder", errno);
      return FALSE;
    }
    path = std::string(cwd) + "/" + path;
  }
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    strError = Reason("/", errno);
    return FALSE;
  }
  std::string shown = "/";
  size_t pos = 1;
  for (;;) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !IsSafeFolder(st, shown, strError)) {
      if (strError.IsEmpty()) strError = Reason(shown, errno);
      ::close(fd);
      return FALSE;
    }
    while (pos < path.size() && path[pos] == '/') ++pos;
    if (pos >= path.size()) {
      if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
        strError = FromUtf8(shown + " must belong to this process's user and give group and others no access");
        ::close(fd);
        return FALSE;
      }
      break;
    }
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(pos, end - pos);
    pos = end;
    if (name == "." ) continue;
    if (name == "..") {
      strError = FromUtf8("the folder " + path + " holds \"..\"");
      ::close(fd);
      return FALSE;
    }
    shown += (shown.size() > 1 ? "/" : "") + name;
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(fd);
    if (next < 0) {
      strError = err == ELOOP || err == ENOTDIR ? FromUtf8(shown + " is a link or not a folder") : Reason(shown, err);
      return FALSE;
    }
    fd = next;
  }
  m_handle = fd;
  m_strPath = strPath;
  return TRUE;
}

CString CFolderHandle::GetName() const {
  const int n = m_strPath.ReverseFind(u'/');
  return n >= 0 ? m_strPath.Mid(n + 1) : m_strPath;
}

BOOL CFolderHandle::CreateUniqueSubfolder(const CString& strPrefix, CFolderHandle& sub, CString& strError) const {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int nTry = 0; nTry < 100; ++nTry) {
    unsigned char r[6];
    if (!FillSystemRandom(r, sizeof r)) {
      strError = u"no random source for a folder name";
      return FALSE;
    }
    std::string name = ToUtf8(strPrefix);
    for (unsigned char c : r) name.push_back(kChars[c % (sizeof kChars - 1)]);
    if (::mkdirat(static_cast<int>(m_handle), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      strError = Reason(ToUtf8(m_strPath) + "/" + name, errno);
      return FALSE;
    }
    return OpenSubfolder(FromUtf8(name), sub, strError);
  }
  strError = u"no free folder name";
  return FALSE;
}

BOOL CFolderHandle::OpenSubfolder(const CString& strName, CFolderHandle& sub, CString& strError) const {
  const std::string name = ToUtf8(strName);
  const std::string shown = ToUtf8(m_strPath) + "/" + name;
  if (!IsPlainName(name)) {
    strError = FromUtf8(shown + " is not a plain name");
    return FALSE;
  }
  const int fd = ::openat(static_cast<int>(m_handle), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    strError = Reason(shown, errno);
    return FALSE;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || !S_ISDIR(st.st_mode)) {
    strError = FromUtf8(shown + " is not a private folder of this process's user");
    ::close(fd);
    return FALSE;
  }
  sub.Close();
  sub.m_handle = fd;
  sub.m_strPath = FromUtf8(shown);
  return TRUE;
}

NativeHandle CFolderHandle::CreateNewFile(const CString& strName, CString& strError) const {
  const std::string name = ToUtf8(strName);
  if (!IsPlainName(name)) {
    strError = FromUtf8(name + " is not a plain file name");
    return kInvalidNativeHandle;
  }
  const int fd = ::openat(static_cast<int>(m_handle), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    strError = Reason(ToUtf8(m_strPath) + "/" + name, errno);
    return kInvalidNativeHandle;
  }
  return fd;
}

BOOL CFolderHandle::WriteNewFile(const CString& strName, const void* p, size_t n, CString& strError) const {
  const NativeHandle fd = CreateNewFile(strName, strError);
  if (fd == kInvalidNativeHandle) return FALSE;
  const bool bOk = WriteAll(static_cast<int>(fd), p, n);
  const int err = errno;
  CloseNativeHandle(fd);
  if (!bOk) {
    strError = Reason(ToUtf8(m_strPath) + "/" + ToUtf8(strName), err);
    ::unlinkat(static_cast<int>(m_handle), ToUtf8(strName).c_str(), 0);
    return FALSE;
  }
  return TRUE;
}

BOOL CFolderHandle::ReplaceFile(const CString& strName, const void* p, size_t n, CString& strError) const {
  const CString strTemp = strName + u".new";
  DeleteFile(strTemp);
  if (!WriteNewFile(strTemp, p, n, strError)) return FALSE;
  if (::renameat(static_cast<int>(m_handle), ToUtf8(strTemp).c_str(), static_cast<int>(m_handle),
                 ToUtf8(strName).c_str()) != 0) {
    strError = Reason(ToUtf8(m_strPath) + "/" + ToUtf8(strName), errno);
    DeleteFile(strTemp);
    return FALSE;
  }
  return TRUE;
}

int CFolderHandle::ReadFile(const CString& strName, size_t nMaxBytes, std::string& bytes, bool& bTruncated,
                            CString& strError) const {
  bytes.clear();
  bTruncated = false;
  const std::string name = ToUtf8(strName);
  const std::string shown = ToUtf8(m_strPath) + "/" + name;
  if (!IsPlainName(name)) {
    strError = FromUtf8(shown + " is not a plain file name");
    return -1;
  }
  const int fd = ::openat(static_cast<int>(m_handle), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    strError = Reason(shown, errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    strError = FromUtf8(shown + " is not a regular file");
    ::close(fd);
    return -1;
  }
  const bool bOk = ReadUpTo(fd, nMaxBytes, bytes, bTruncated);
  const int err = errno;
  ::close(fd);
  if (!bOk) {
    strError = Reason(shown, err);
    return -1;
  }
  return 1;
}

NativeHandle CFolderHandle::OpenFileForUpdate(const CString& strName, CString& strError) const {
  const std::string name = ToUtf8(strName);
  const std::string shown = ToUtf8(m_strPath) + "/" + name;
  if (!IsPlainName(name)) {
    strError = FromUtf8(shown + " is not a plain file name");
    return kInvalidNativeHandle;
  }
  const int fd = ::openat(static_cast<int>(m_handle), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    strError = Reason(shown, errno);
    return kInvalidNativeHandle;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    strError = FromUtf8(shown + " is not a private regular file of this process's user");
    ::close(fd);
    return kInvalidNativeHandle;
  }
  return fd;
}

BOOL WriteFileAt(NativeHandle h, std::uint64_t nOffset, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t k = ::pwrite(static_cast<int>(h), c, n, static_cast<off_t>(nOffset));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return FALSE;
    c += k;
    n -= static_cast<size_t>(k);
    nOffset += static_cast<std::uint64_t>(k);
  }
  return TRUE;
}

BOOL CFolderHandle::DeleteFile(const CString& strName) const {
  const std::string name = ToUtf8(strName);
  if (!IsPlainName(name)) return FALSE;
  return ::unlinkat(static_cast<int>(m_handle), name.c_str(), 0) == 0 ? TRUE : FALSE;
}

BOOL CFolderHandle::RemoveContents() const { return RemoveBelow(static_cast<int>(m_handle)) ? TRUE : FALSE; }

BOOL CFolderHandle::RemoveSubfolder(const CString& strName) const {
  const std::string name = ToUtf8(strName);
  if (!IsPlainName(name)) return FALSE;
  const int fd = ::openat(static_cast<int>(m_handle), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ::unlinkat(static_cast<int>(m_handle), name.c_str(), 0) == 0 ? TRUE : FALSE;
  RemoveBelow(fd);
  ::close(fd);
  return ::unlinkat(static_cast<int>(m_handle), name.c_str(), AT_REMOVEDIR) == 0 ? TRUE : FALSE;
}

CStringArray CFolderHandle::ListSubfolders(const CString& strPrefix) const {
  CStringArray names;
  std::vector<std::string> entries;
  EntryNames(static_cast<int>(m_handle), entries);
  const std::string prefix = ToUtf8(strPrefix);
  for (const std::string& name : entries) {
    if (name.compare(0, prefix.size(), prefix) != 0 || !IsPlainName(name)) continue;
    struct stat st {};
    if (::fstatat(static_cast<int>(m_handle), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      continue;
    names.push_back(FromUtf8(name));
  }
  return names;
}
