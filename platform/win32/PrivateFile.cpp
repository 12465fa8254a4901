// Files that hold secrets. A file or folder is private on Windows through
// its access control list: its owner is this process's account and its
// list grants that account alone (and the system itself) anything, as
// platform/win32/AccessWin32.h describes. Private files are made with such a
// list; links and junctions are never followed.
#include "platform/PrivateFile.h"

#include "platform/win32/AccessWin32.h"
#include "platform/win32/ErrorText.h"
#include "platform/win32/Win32.h"

namespace {

// Why a path is not private, for the messages.
CString PrivacyText(const CString& strPath, win32::Privacy privacy, DWORD dwError, bool bFolder) {
  switch (privacy) {
    case win32::Privacy::kPrivate:
      return CString();
    case win32::Privacy::kMissing:
      return FormatText(u"%s does not exist", strPath);
    case win32::Privacy::kWrongKind:
      return FormatText(bFolder ? u"%s is not a folder" : u"%s is not a file", strPath);
    case win32::Privacy::kReparsePoint:
      return FormatText(u"%s is a link or a junction; give the %s itself", strPath,
                        bFolder ? u"folder" : u"file");
    case win32::Privacy::kOtherOwner:
      return FormatText(u"%s belongs to another account; it must belong to the account this program runs as",
                        strPath);
    case win32::Privacy::kOpenToOthers:
      return FormatText(u"%s may be used by other accounts; its access list must grant this program's account "
                        u"alone (and SYSTEM), without inherited entries",
                        strPath);
    case win32::Privacy::kSystemError:
      break;
  }
  return FormatText(u"Cannot examine %s: %s", strPath, Win32ErrorText(dwError));
}

// Reads up to nMaxBytes + 1 bytes, so that the caller sees a longer file.
DWORD ReadUpTo(void* h, size_t nMaxBytes, std::string& bytes) {
  bytes.resize(nMaxBytes + 1);
  size_t nGot = 0;
  DWORD dwError = 0;
  while (nGot < bytes.size()) {
    std::uint32_t nRead = 0;
    const size_t nWant = bytes.size() - nGot;
    dwError = win32::ReadHandle(h, bytes.data() + nGot,
                                nWant > 0x10000000 ? 0x10000000 : static_cast<std::uint32_t>(nWant), &nRead);
    if (dwError != 0 || nRead == 0) break;
    nGot += nRead;
  }
  bytes.resize(nGot);
  return dwError;
}

}  // namespace

int ReadPrivateFile(const CString& strPath, size_t nMaxBytes, std::string& bytes, CString& strError) {
  bytes.clear();
  win32::Privacy privacy = win32::Privacy::kPrivate;
  DWORD dwError = 0;
  void* h = win32::OpenPrivateFile(strPath.GetString(), &privacy, &dwError);
  if (!h) {
    if (privacy == win32::Privacy::kMissing) return 0;
    strError = PrivacyText(strPath, privacy, dwError, false);
    return -1;
  }
  dwError = ReadUpTo(h, nMaxBytes, bytes);
  win32::CloseFileHandle(h);
  if (dwError != 0 || bytes.size() > nMaxBytes) {
    SecureZero(bytes.data(), bytes.size());
    bytes.clear();
    strError = dwError != 0 ? FormatText(u"Cannot read %s: %s", strPath, Win32ErrorText(dwError))
                            : FormatText(u"%s is larger than %u bytes", strPath, unsigned(nMaxBytes));
    return -1;
  }
  return 1;
}

BOOL WritePrivateFile(const CString& strPath, const void* p, size_t n, CString& strError) {
  // A file (or link) there goes first: a new file gets the owner-only list,
  // where an existing one would keep its own.
  DWORD dwError = 0;
  if (!win32::RemoveFile(strPath.GetString(), &dwError) && dwError != ERROR_FILE_NOT_FOUND && dwError != ERROR_PATH_NOT_FOUND) {
    strError = FormatText(u"Cannot replace %s: %s", strPath, Win32ErrorText(dwError));
    return FALSE;
  }
  void* h = win32::CreateOwnerOnlyFile(strPath.GetString(), &dwError);
  if (!h) {
    strError = FormatText(u"Cannot create %s: %s", strPath, Win32ErrorText(dwError));
    return FALSE;
  }
  const auto* pBytes = static_cast<const unsigned char*>(p);
  while (n > 0 && dwError == 0) {
    const std::uint32_t nChunk = n > 0x10000000 ? 0x10000000 : static_cast<std::uint32_t>(n);
    dwError = win32::WriteHandle(h, pBytes, nChunk);
    pBytes += nChunk;
    n -= nChunk;
  }
  const DWORD dwClose = win32::CloseFileHandle(h);
  if (dwError == 0) dwError = dwClose;
  if (dwError != 0) {
    DWORD dwIgnored = 0;
    win32::RemoveFile(strPath.GetString(), &dwIgnored);
    strError = FormatText(u"Cannot write %s: %s", strPath, Win32ErrorText(dwError));
    return FALSE;
  }
  return TRUE;
}

BOOL ReadFileStart(const CString& strPath, size_t nMaxBytes, std::string& bytes, bool& bTruncated,
                   CString& strError) {
  bytes.clear();
  bTruncated = false;
  if (win32::IsReparsePoint(strPath)) {
    strError = FormatText(u"%s is a link", strPath);
    return FALSE;
  }
  DWORD dwError = 0;
  void* h = win32::OpenFileHandle(strPath, win32::kAccessRead, win32::kShareRead | win32::kShareWrite,
                                  win32::kOpenExisting, false, &dwError);
  if (!h) {
    strError = FormatText(u"Cannot open %s: %s", strPath, Win32ErrorText(dwError));
    return FALSE;
  }
  bytes.resize(nMaxBytes + 1);
  size_t nGot = 0;
  while (nGot < bytes.size()) {
    std::uint32_t nRead = 0;
    const size_t nWant = bytes.size() - nGot;
    dwError = win32::ReadHandle(h, bytes.data() + nGot, nWant > 0x10000000 ? 0x10000000 : static_cast<std::uint32_t>(nWant),
                                &nRead);
    if (dwError != 0 || nRead == 0) break;
    nGot += nRead;
  }
  win32::CloseFileHandle(h);
  if (dwError != 0) {
    strError = FormatText(u"Cannot read %s: %s", strPath, Win32ErrorText(dwError));
    bytes.clear();
    return FALSE;
  }
  bTruncated = nGot > nMaxBytes;
  bytes.resize(bTruncated ? nMaxBytes : nGot);
  return TRUE;
}

BOOL EnsurePrivateDirectory(const CString& strPath, CString& strError, bool bAdministrators) {
  std::uint32_t nError = 0;
  win32::Privacy privacy = win32::CheckPrivacy(strPath.GetString(), true, &nError, bAdministrators);
  if (privacy == win32::Privacy::kMissing) {
    nError = win32::MakeOwnerOnlyFolder(strPath.GetString(), bAdministrators);
    // Made by another process at the same moment: its list is checked below.
    if (nError != 0 && nError != ERROR_ALREADY_EXISTS) {
      strError = FormatText(u"Cannot create %s: %s", strPath, Win32ErrorText(nError));
      return FALSE;
    }
    privacy = win32::CheckPrivacy(strPath.GetString(), true, &nError, bAdministrators);
  }
  strError = PrivacyText(strPath, privacy, nError, true);
  if (bAdministrators && privacy == win32::Privacy::kOpenToOthers)
    strError = FormatText(u"%s may be used by other accounts; its access list must grant this program's account, "
                          u"SYSTEM and the Administrators group alone, without inherited entries",
                          strPath);
  return privacy == win32::Privacy::kPrivate ? TRUE : FALSE;
}
BOOL EmptyFolder(const CString& strPath) {
  bool bDirectory = false;
  if (!win32::PathAttributes(strPath.GetString(), &bDirectory) || !bDirectory) return FALSE;
  BOOL bEmpty = TRUE;
  for (const win32::FolderEntry& e : win32::ListFolder(strPath.GetString(), std::u16string())) {
    const CString strEntry = strPath + u"\\" + CString(e.strName.c_str());
    DWORD dwError = 0;
    // A link or junction is removed as an entry, never followed; a real
    // subfolder stays, and the folder is then not empty.
    if (e.bDirectory && e.bReparsePoint) {
      if (win32::RemoveEmptyDirectory(strEntry.GetString()) != 0) bEmpty = FALSE;
    } else if (e.bDirectory) {
      bEmpty = FALSE;
    } else if (!win32::RemoveFile(strEntry.GetString(), &dwError)) {
      bEmpty = FALSE;
    }
  }
  return bEmpty;
}

BOOL RemoveFolderAndFiles(const CString& strPath) {
  if (!win32::PathAttributes(strPath, nullptr)) return TRUE;
  for (const win32::FolderEntry& e : win32::ListFolder(strPath, std::u16string())) {
    const CString strEntry = strPath + u"\\" + CString(e.strName);
    DWORD dwError = 0;
    // A link or junction is removed as an entry, never followed.
    if (e.bDirectory && e.bReparsePoint) win32::RemoveEmptyDirectory(strEntry);
    else if (!e.bDirectory) win32::RemoveFile(strEntry, &dwError);
  }
  return win32::RemoveEmptyDirectory(strPath) == 0 ? TRUE : FALSE;
}

CStringArray ListSubfolders(const CString& strFolder, const CString& strPrefix) {
  CStringArray names;
  for (const win32::FolderEntry& e : win32::ListFolder(strFolder, std::u16string(strPrefix.GetString()))) {
    if (e.bDirectory && !e.bReparsePoint) names.emplace_back(e.strName);
  }
  return names;
}
