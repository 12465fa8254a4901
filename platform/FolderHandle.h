// CFolderHandle: an open folder, and the work inside it done relative to
// the open handle, never by path. A folder that someone else swaps for
// another, or a link planted in it, cannot redirect what a process running
// as root writes, reads or runs there.
//
// OpenSecure opens a path one component at a time without following links,
// and checks every component, from the root down: it must be a real folder,
// owned by root or by the effective user, and writable by nobody else,
// except a folder of root's with the sticky bit (such as /tmp), where
// nobody may rename or remove another's entries. The last component must be
// private besides (platform/Folder.h: no access for group or others).
//
// Everything below the handle goes by name: names holding "/" are refused.
// Files are made new (an existing name, a link among them, fails), mode
// 0600, never through a link; subfolders are made mode 0700 and opened
// without following links.
//
// On Windows (win32/FolderHandle.cpp) the folder is held open so that it
// cannot be renamed or replaced, and the work in it goes by path; the path's
// components must not be links or junctions, and the last must be private,
// but the lists of the folders above it are not checked.
//
// Threads: an object belongs to one thread at a time; distinct objects, even
// on the same folder, may be used at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/CString.h"
#include "platform/Types.h"

class CFolderHandle {
 public:
  CFolderHandle() = default;
  ~CFolderHandle() { Close(); }
  CFolderHandle(const CFolderHandle&) = delete;
  CFolderHandle& operator=(const CFolderHandle&) = delete;
  CFolderHandle(CFolderHandle&& other) noexcept;
  CFolderHandle& operator=(CFolderHandle&& other) noexcept;

  // Opens strPath as told above. FALSE with the reason in strError (the
  // component at fault and what is wrong with it).
  BOOL OpenSecure(const CString& strPath, CString& strError);
  bool IsOpen() const { return m_handle != kInvalidNativeHandle; }
  NativeHandle Handle() const { return m_handle; }
  // The path it was opened by, for messages only.
  const CString& GetPath() const { return m_strPath; }
  void Close();

  // Makes a new private subfolder strPrefix + six random characters and
  // opens it into sub. FALSE with the reason.
  BOOL CreateUniqueSubfolder(const CString& strPrefix, CFolderHandle& sub, CString& strError) const;
  // Opens an existing private subfolder (not a link) into sub.
  BOOL OpenSubfolder(const CString& strName, CFolderHandle& sub, CString& strError) const;
  // The name of a subfolder opened from this one (its last component).
  CString GetName() const;

  // Makes a new file (mode 0600) holding the n bytes at p.
  BOOL WriteNewFile(const CString& strName, const void* p, size_t n, CString& strError) const;
  // Writes a file whole through a new file of its own, renamed over the
  // old one (never through a link).
  BOOL ReplaceFile(const CString& strName, const void* p, size_t n, CString& strError) const;
  // Makes a new file (mode 0600) open for writing; the caller closes the
  // handle (CloseNativeHandle). kInvalidNativeHandle with the reason.
  NativeHandle CreateNewFile(const CString& strName, CString& strError) const;
  // Reads a regular file (not a link) whole, at most nMaxBytes; bTruncated
  // tells whether it held more. 0 when it does not exist, 1 when read, -1
  // with the reason.
  int ReadFile(const CString& strName, size_t nMaxBytes, std::string& bytes, bool& bTruncated,
               CString& strError) const;
  // Opens a regular file of this user's for reading and writing, made
  // (mode 0600) when missing, never through a link. The caller closes it.
  NativeHandle OpenFileForUpdate(const CString& strName, CString& strError) const;
  // Removes an entry that is not a folder (a link itself, not its target).
  BOOL DeleteFile(const CString& strName) const;
  // Removes everything in the folder, subfolders with all they hold (links
  // are removed, never followed). TRUE when it is empty afterwards.
  BOOL RemoveContents() const;
  // Removes a subfolder with all it holds.
  BOOL RemoveSubfolder(const CString& strName) const;
  // The names of the subfolders that begin with strPrefix (not links).
  CStringArray ListSubfolders(const CString& strPrefix) const;

 private:
  NativeHandle m_handle = kInvalidNativeHandle;
  CString m_strPath;
};

// Closes a handle CreateNewFile or OpenFileForUpdate made.
void CloseNativeHandle(NativeHandle h);
// Writes n bytes at the offset of the file; TRUE when all were written.
BOOL WriteFileAt(NativeHandle h, std::uint64_t nOffset, const void* p, size_t n);
