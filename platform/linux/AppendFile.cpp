#include "platform/AppendFile.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Error.h"
#include "platform/Text.h"

namespace {

CString ErrnoText(int err) {
  CString strText;
  if (!FormatSystemMessage(ErrnoToWin32(err), strText)) strText = FromUtf8(std::strerror(err));
  strText.TrimRight();
  return strText;
}

}  // namespace

BOOL CAppendFile::Open(const CString& strPath, CString& strError) {
  Close();
  m_path = ToUtf8(strPath);
  return Reopen(strError);
}

BOOL CAppendFile::Reopen(CString& strError) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool bCreated = true;
  int fd = ::open(m_path.c_str(), kFlags | O_CREAT | O_EXCL, 0640);
  if (fd < 0 && errno == EEXIST) {
    bCreated = false;
    fd = ::open(m_path.c_str(), kFlags);
  }
  if (fd < 0) {
    const int err = errno;
    strError = err == ELOOP ? CString(u"The file is a symbolic link.") : ErrnoText(err);
    return FALSE;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    strError = u"The file is not a regular file.";
    return FALSE;
  }
  // A new file gets 0640 whatever the umask; one from before that others
  // may read loses their access (the owner alone can change that).
  if (bCreated)
    (void)::fchmod(fd, 0640);
  else if ((st.st_mode & 07) != 0)
    (void)::fchmod(fd, st.st_mode & 07770);
  Close();
  m_fd = fd;
  m_dev = static_cast<std::uint64_t>(st.st_dev);
  m_ino = static_cast<std::uint64_t>(st.st_ino);
  Watch();
  return TRUE;
}

void CAppendFile::Watch() {
  // The watch is set on the path just opened; should the file have been
  // moved in between, the next IsReplaced finds it by its identity anyway.
  m_watchFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_watchFd < 0) return;
  if (::inotify_add_watch(m_watchFd, m_path.c_str(), IN_MOVE_SELF | IN_ATTRIB | IN_DONT_FOLLOW) < 0) {
    ::close(m_watchFd);
    m_watchFd = -1;
  }
}

void CAppendFile::Close() {
  if (m_fd >= 0) ::close(m_fd);
  if (m_watchFd >= 0) ::close(m_watchFd);
  m_fd = -1;
  m_watchFd = -1;
}

bool CAppendFile::Append(const std::string& bytes) {
  if (m_fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool CAppendFile::IsReplaced() {
  if (m_fd < 0) return false;
  // At most one look per tick of the coarse clock (a few milliseconds),
  // which costs next to nothing to read: a busy log pays for the look once
  // per tick, not once per line. A line written within that tick after a
  // rename still reaches the renamed file, which is not lost.
  timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const std::uint64_t tick =
      static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
  if (tick == m_lastLook) return false;
  m_lastLook = tick;
  if (m_watchFd >= 0) {
    alignas(inotify_event) char events[4096];
    bool bEvent = false;
    while (::read(m_watchFd, events, sizeof events) > 0) bEvent = true;
    if (!bEvent) return false;
  }
  struct stat st {};
  if (::stat(m_path.c_str(), &st) != 0) return true;
  return static_cast<std::uint64_t>(st.st_dev) != m_dev || static_cast<std::uint64_t>(st.st_ino) != m_ino;
}

CString UnsafeLogFolderReason(const CString& strFolder) {
  std::string folder = ToUtf8(strFolder);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty()) folder.push_back('.');
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return CString();  // opening the file reports it
  if (S_ISLNK(st.st_mode)) return u"it is a symbolic link";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return u"others may write in it";
  return CString();
}
