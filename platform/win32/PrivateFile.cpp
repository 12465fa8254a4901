// Files that hold secrets. A file is private on Windows through its access
// control list, which this side does not set or check for files yet: reading
// or writing a private file fails with that reason (fail closed). A private
// folder is made with an owner-only list (AccessWin32.h), and reading the
// files of a working folder and removing the folder work.
#include "platform/PrivateFile.h"

#include "platform/win32/AccessWin32.h"
#include "platform/win32/ErrorText.h"
#include "platform/win32/Win32.h"

namespace {

const char16_t kNoAccessControl[] = u"private files are not supported on this system yet";

}  // namespace

int ReadPrivateFile(const CString& strPath, size_t /*nMaxBytes*/, std::string& bytes, CString& strError) {
  bytes.clear();
  bool bDirectory = false;
  if (!win32::PathAttributes(strPath, &bDirectory)) return 0;
  strError = FormatText(u"%s: %s", strPath, kNoAccessControl);
  return -1;
}

BOOL WritePrivateFile(const CString& strPath, const void* /*p*/, size_t /*n*/, CString& strError) {
  strError = FormatText(u"%s: %s", strPath, kNoAccessControl);
  return FALSE;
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
  win32::Privacy privacy = win32::CheckPrivacy(strPath, true, &nError, bAdministrators);
  if (privacy == win32::Privacy::kMissing) {
    nError = win32::MakeOwnerOnlyFolder(strPath, bAdministrators);
    // Made by another process at the same moment: its list is checked below.
    if (nError != 0 && nError != ERROR_ALREADY_EXISTS) {
      strError = FormatText(u"Cannot create %s: %s", strPath, Win32ErrorText(nError));
      return FALSE;
    }
    privacy = win32::CheckPrivacy(strPath, true, &nError, bAdministrators);
  }
  switch (privacy) {
    case win32::Privacy::kPrivate:
      return TRUE;
    case win32::Privacy::kMissing:
      strError = FormatText(u"%s does not exist", strPath);
      break;
    case win32::Privacy::kWrongKind:
      strError = FormatText(u"%s is not a folder", strPath);
      break;
    case win32::Privacy::kReparsePoint:
      strError = FormatText(u"%s is a link or a junction", strPath);
      break;
    case win32::Privacy::kOtherOwner:
      strError = FormatText(u"%s belongs to another account", strPath);
      break;
    case win32::Privacy::kOpenToOthers:
      strError = bAdministrators ? FormatText(u"%s gives other accounts access (its list must admit this account and "
                                              u"the Administrators group alone)", strPath)
                                 : FormatText(u"%s gives other accounts access (its list must admit this account alone)",
                                              strPath);
      break;
    case win32::Privacy::kSystemError:
      strError = FormatText(u"Cannot examine %s: %s", strPath, Win32ErrorText(nError));
      break;
  }
  return FALSE;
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
