// Folders below TEMP. A private folder is one whose access control list
// gives the account this process runs under alone access to it, as
// platform/win32/AccessWin32.h describes; a reparse point (a symbolic link,
// a junction) is never one, whatever it leads to. Private folders are made
// with such a list, protected from what the parent folder grants, and the
// files made in them inherit it.
#include "platform/Folder.h"

#include "platform/Error.h"
#include "platform/Random.h"
#include "platform/win32/AccessWin32.h"
#include "platform/win32/Win32.h"

bool IsPrivateDirectory(const CString& strPath) {
  std::uint32_t nError = 0;
  return win32::CheckPrivacy(strPath, true, &nError) == win32::Privacy::kPrivate;
}

BOOL CreateUniqueDirectory(const CString& strParent, const CString& strPrefix, CString& strCreated) {
  static const char16_t kChars[] = u"abcdefghijklmnopqrstuvwxyz0123456789";
  strCreated.Empty();
  for (int nTry = 0; nTry < 100; ++nTry) {
    unsigned char abRandom[6];
    if (!FillSystemRandom(abRandom, sizeof abRandom)) {
      SetLastError(ERROR_INVALID_FUNCTION);
      return FALSE;
    }
    CString strPath = strParent + u"\\" + strPrefix;
    for (unsigned char b : abRandom) strPath += kChars[b % 36];
    const DWORD dwError = win32::MakeOwnerOnlyFolder(strPath);
    if (dwError == 0) {
      strCreated = strPath;
      return TRUE;
    }
    if (dwError != ERROR_ALREADY_EXISTS) {
      SetLastError(dwError);
      return FALSE;
    }
  }
  SetLastError(ERROR_ALREADY_EXISTS);
  return FALSE;
}

CStringArray ListFiles(const CString& strFolder, const CString& strPrefix) {
  CStringArray names;
  for (const win32::FolderEntry& e : win32::ListFolder(strFolder, std::u16string(strPrefix.GetString()))) {
    if (!e.bDirectory || e.bReparsePoint) names.emplace_back(e.strName);
  }
  return names;
}

BOOL RemoveDirectory(const CString& strPath) {
  if (DWORD dwError = win32::RemoveEmptyDirectory(strPath)) {
    SetLastError(dwError);
    return FALSE;
  }
  return TRUE;
}
