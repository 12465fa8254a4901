// Files in the manner of the class library's CFile and CFileException.
//
// Share modes are flock locks taken without waiting: deny-none opens take a
// shared lock, deny-write and exclusive opens an exclusive one. A conflict is
// a sharing violation (cause 11), as Windows reports a file held by another
// process. Read, Write, Seek and Flush throw CFileException on failure; Open
// reports through its result and the optional exception object.
#pragma once

#include <cstdint>
#include <utility>

#include "platform/CString.h"

class CFileException {
 public:
  enum Cause {
    none = 0,
    genericException = 1,
    fileNotFound = 2,
    badPath = 3,
    tooManyOpenFiles = 4,
    accessDenied = 5,
    invalidFile = 6,
    removeCurrentDir = 7,
    directoryFull = 8,
    badSeek = 9,
    hardIO = 10,
    sharingViolation = 11,
    lockViolation = 12,
    diskFull = 13,
    endOfFile = 14,
  };

  CFileException() = default;
  CFileException(int cause, long lOsError, const CString& strFileName)
      : m_cause(cause), m_lOsError(lOsError), m_strFileName(strFileName) {}

  // The class library's description of the failure, naming the file.
  CString GetErrorMessage() const;
  static int CauseFromErrno(int err);

  int m_cause = none;
  long m_lOsError = 0;
  CString m_strFileName;
};

class CFile {
 public:
  enum OpenFlags : UINT {
    modeRead = 0x0000,
    modeWrite = 0x0001,
    modeReadWrite = 0x0002,
    shareCompat = 0x0000,
    shareExclusive = 0x0010,
    shareDenyWrite = 0x0020,
    shareDenyRead = 0x0030,
    shareDenyNone = 0x0040,
    modeNoInherit = 0x0080,
    modeCreate = 0x1000,
    modeNoTruncate = 0x2000,
    typeText = 0x4000,
    typeBinary = 0x8000,
  };
  enum SeekPosition { begin = 0, current = 1, end = 2 };

  CFile() = default;
  ~CFile() { Abort(); }
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;
  CFile(CFile&& o) noexcept
      : m_fd(std::exchange(o.m_fd, kInvalidNativeHandle)), m_strPath(std::move(o.m_strPath)),
        m_createMode(o.m_createMode) {}
  CFile& operator=(CFile&& o) noexcept {
    if (this != &o) {
      Abort();
      m_fd = std::exchange(o.m_fd, kInvalidNativeHandle);
      m_strPath = std::move(o.m_strPath);
      m_createMode = o.m_createMode;
    }
    return *this;
  }

  // Opens the file; files this process creates get mode 0600 unless
  // SetCreateMode said otherwise. On failure fills *pError when given.
  BOOL Open(const CString& strPath, UINT nOpenFlags, CFileException* pError = nullptr);
  // Returns the bytes read; 0 at the end of the file.
  UINT Read(void* pBuf, UINT nCount);
  void Write(const void* pBuf, UINT nCount);
  std::uint64_t Seek(std::int64_t lOff, UINT nFrom);
  std::uint64_t SeekToEnd() { return Seek(0, end); }
  std::uint64_t GetLength() const;
  void Flush();
  // Closes the file; throws on a failing close.
  void Close();
  // Closes the file, ignoring every error.
  void Abort();
  bool IsOpen() const { return m_fd >= 0; }
  const CString& GetFilePath() const { return m_strPath; }
  void SetCreateMode(unsigned mode) { m_createMode = mode; }

 private:
  [[noreturn]] void ThrowErrno(int err) const;

  NativeHandle m_fd = kInvalidNativeHandle;
  CString m_strPath;
  unsigned m_createMode = 0600;
};
