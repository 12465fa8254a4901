#include <windows.h>

#include "platform/win32/Win32.h"

namespace {

LPCWSTR Wide(const char16_t* psz) { return reinterpret_cast<LPCWSTR>(psz); }

std::uint32_t Result(BOOL bOk) { return bOk ? 0 : ::GetLastError(); }

}  // namespace

namespace win32 {

void* OpenFileHandle(const char16_t* pszPath, std::uint32_t nAccess, std::uint32_t nShare,
                     std::uint32_t nDisposition, bool bAppend, std::uint32_t* pnError) {
  DWORD dwAccess = 0;
  if (nAccess & kAccessRead) dwAccess |= GENERIC_READ;
  if (nAccess & kAccessWrite) dwAccess |= bAppend ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  HANDLE h = ::CreateFileW(Wide(pszPath), dwAccess, nShare, &sa, nDisposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *pnError = ::GetLastError();
    return nullptr;
  }
  return h;
}

std::uint32_t ReadHandle(void* h, void* pBuf, std::uint32_t nCount, std::uint32_t* pnRead) {
  DWORD dwRead = 0;
  BOOL bOk = ::ReadFile(h, pBuf, nCount, &dwRead, nullptr);
  *pnRead = dwRead;
  if (!bOk && ::GetLastError() == ERROR_BROKEN_PIPE) return 0;  // the writer closed: the end
  return Result(bOk);
}

std::uint32_t ReadHandleFully(void* h, void* pBuf, std::uint32_t nCount, std::uint32_t* pnGot) {
  char* p = static_cast<char*>(pBuf);
  std::uint32_t nGot = 0, nError = 0;
  while (nGot < nCount) {
    std::uint32_t nRead = 0;
    nError = ReadHandle(h, p + nGot, nCount - nGot, &nRead);
    if (nError != 0 || nRead == 0) break;
    nGot += nRead;
  }
  *pnGot = nGot;
  return nError;
}

std::uint32_t WriteHandle(void* h, const void* pBuf, std::uint32_t nCount) {
  const char* p = static_cast<const char*>(pBuf);
  while (nCount > 0) {
    DWORD dwWritten = 0;
    if (!::WriteFile(h, p, nCount, &dwWritten, nullptr)) return ::GetLastError();
    if (dwWritten == 0) return ERROR_WRITE_FAULT;
    p += dwWritten;
    nCount -= dwWritten;
  }
  return 0;
}

std::uint32_t SeekHandle(void* h, std::int64_t nOffset, std::uint32_t nFrom, std::uint64_t* pnPosition) {
  LARGE_INTEGER distance;
  distance.QuadPart = nOffset;
  LARGE_INTEGER position{};
  DWORD dwMethod = nFrom == 1 ? FILE_CURRENT : nFrom == 2 ? FILE_END : FILE_BEGIN;
  if (!::SetFilePointerEx(h, distance, &position, dwMethod)) return ::GetLastError();
  *pnPosition = static_cast<std::uint64_t>(position.QuadPart);
  return 0;
}

std::uint32_t TruncateHandle(void* h) {
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) return ::GetLastError();
  return Result(::SetEndOfFile(h));
}

std::uint32_t TruncateHandleAt(void* h, std::uint64_t nSize) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(nSize);
  if (!::SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) return ::GetLastError();
  return Result(::SetEndOfFile(h));
}

std::uint32_t HandleSize(void* h, std::uint64_t* pnSize) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) return ::GetLastError();
  *pnSize = static_cast<std::uint64_t>(size.QuadPart);
  return 0;
}

std::uint32_t HandleIdentity(void* h, std::uint64_t* pnVolume, std::uint64_t* pnIndex) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return ::GetLastError();
  *pnVolume = info.dwVolumeSerialNumber;
  *pnIndex = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return 0;
}

std::uint32_t FlushHandle(void* h) { return Result(::FlushFileBuffers(h)); }

std::uint32_t CloseFileHandle(void* h) { return Result(::CloseHandle(h)); }

std::uint32_t RenamePath(const char16_t* pszFrom, const char16_t* pszTo, bool bReplace) {
  DWORD dwFlags = MOVEFILE_WRITE_THROUGH | (bReplace ? MOVEFILE_REPLACE_EXISTING : 0);
  return Result(::MoveFileExW(Wide(pszFrom), Wide(pszTo), dwFlags));
}

std::uint32_t RemoveEmptyDirectory(const char16_t* pszPath) { return Result(::RemoveDirectoryW(Wide(pszPath))); }

bool IsReparsePoint(const char16_t* pszPath) {
  DWORD dwAttributes = ::GetFileAttributesW(Wide(pszPath));
  return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::vector<FolderEntry> ListFolder(const char16_t* pszFolder, const std::u16string& strPrefix) {
  std::vector<FolderEntry> entries;
  std::u16string strPattern = pszFolder;
  if (!strPattern.empty() && strPattern.back() != u'\\' && strPattern.back() != u'/') strPattern += u'\\';
  strPattern += strPrefix;
  strPattern += u'*';
  WIN32_FIND_DATAW data;
  HANDLE hFind = ::FindFirstFileW(Wide(strPattern.c_str()), &data);
  if (hFind == INVALID_HANDLE_VALUE) return entries;
  do {
    std::u16string strName(reinterpret_cast<const char16_t*>(data.cFileName));
    if (strName == u"." || strName == u"..") continue;
    // The pattern also matches short names; only the long name counts.
    if (strName.compare(0, strPrefix.size(), strPrefix) != 0) continue;
    entries.push_back(FolderEntry{strName, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                                  (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
  } while (::FindNextFileW(hFind, &data));
  ::FindClose(hFind);
  return entries;
}

std::u16string TempFolder() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return std::u16string();
  std::u16string strPath(reinterpret_cast<const char16_t*>(buf), n);
  if (strPath.size() > 3 && strPath.back() == u'\\') strPath.pop_back();
  return strPath;
}

}  // namespace win32
