// A file that lines are only ever appended to: the log file.
//
// It is opened without following a symbolic link in its last component (a
// link planted there would make a privileged process append to any file),
// created with mode 0640 whatever the umask, and not inherited by child
// processes. Each Append is one write, so that lines of one call stay
// together. IsReplaced tells when the path no longer names the open file
// (a rotation renamed or removed it), so that the owner can open a new one.
//
// Thread safety: none of its own; the log serialises its calls.
#pragma once

#include <cstdint>
#include <string>

#include "platform/CString.h"

class CAppendFile {
 public:
  CAppendFile() = default;
  ~CAppendFile() { Close(); }
  CAppendFile(const CAppendFile&) = delete;
  CAppendFile& operator=(const CAppendFile&) = delete;

  // Opens (creating) the file for appending; FALSE with the system's text in
  // strError when it cannot, a link in the last component included.
  BOOL Open(const CString& strPath, CString& strError);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  // Appends the bytes in one write (more only when the system takes part of
  // them); false when writing failed.
  bool Append(const std::string& bytes);
  // True when the path names another file than the open one, or none.
  // Cheap: it looks at most once per tick of the system's coarse clock (a
  // few milliseconds), and the path is looked up only after the system
  // reported that the open file was moved, or its links or attributes
  // changed (at every look where the system cannot watch it).
  bool IsReplaced();
  // Opens the path again; the old file stays open when that fails.
  BOOL Reopen(CString& strError);

 private:
  void Watch();

  NativeHandle m_fd = kInvalidNativeHandle;
  int m_watchFd = -1;  // inotify descriptor watching m_fd's file, or -1
  std::string m_path;
  std::uint64_t m_dev = 0;
  std::uint64_t m_ino = 0;
  std::uint64_t m_lastLook = 0;  // coarse clock at the last look
};

// Why a folder may not hold the log, or an empty text when it may: it is a
// symbolic link itself, or its group or others may write in it without the
// sticky bit (they could replace the log file there).
CString UnsafeLogFolderReason(const CString& strFolder);
