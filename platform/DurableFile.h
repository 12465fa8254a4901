// A file that records are appended to and that must keep every record it
// acknowledged across a crash: the journals of the state files.
//
// Open takes the file (creating it, private to this account: mode 0600 here,
// the owner-only list of its folder on Windows) and reads it whole. A link
// in the last component and anything but a regular file are refused; the open
// never blocks (a FIFO planted at the path fails at once). The file is held
// exclusively: a second process that opens it fails with a sharing
// violation, so that two writers never interleave their records. Readers
// that only look (ReadWholeFile of platform/AtomicFile.h) are not kept out.
//
// Append writes the bytes and, unless told otherwise, flushes them to the
// disk before it returns: what it acknowledged survives a crash of the
// process or of the system. Bytes appended without the flush reach the disk
// with the next flushed append (or when the system writes them back). When
// a write fails part-way, the bytes already written are cut off again, so
// that nothing half-written stays between two records; should even that
// fail, the file refuses every further Append until it is opened anew.
//
// Thread safety: none of its own; one owner serialises its calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/CString.h"
#include "platform/Types.h"

class CDurableFile {
 public:
  CDurableFile() = default;
  ~CDurableFile() { Close(); }
  CDurableFile(const CDurableFile&) = delete;
  CDurableFile& operator=(const CDurableFile&) = delete;

  // Opens or creates the file and reads it whole into bytes (a file larger
  // than nMaxBytes is refused). FALSE with the reason in strError.
  BOOL Open(const CString& strPath, size_t nMaxBytes, std::string& bytes, CString& strError);
  // Cuts the file to its first nSize bytes (a torn tail) and flushes.
  BOOL Truncate(std::uint64_t nSize, CString& strError);
  // Appends the n bytes at p and, when bFlush, flushes them to the disk.
  BOOL Append(const void* p, size_t n, CString& strError, bool bFlush = true);
  void Close();
  bool IsOpen() const { return m_handle != kInvalidNativeHandle; }
  std::uint64_t GetSize() const { return m_nSize; }
  const CString& GetPath() const { return m_strPath; }

 private:
  NativeHandle m_handle = kInvalidNativeHandle;
  CString m_strPath;
  std::uint64_t m_nSize = 0;
  bool m_bBroken = false;
};
