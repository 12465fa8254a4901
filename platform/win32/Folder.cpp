// Folders below TEMP. What makes a folder private on Windows is its access
// control list, which this side does not set or check yet: no folder counts
// as private, so that nothing secret is written into one (fail closed).
#include "platform/Folder.h"

#include "platform/Error.h"
#include "platform/Random.h"
#include "platform/win32/Win32.h"

bool IsPrivateDirectory(const CString& /*strPath*/) { return false; }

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
    DWORD dwError = 0;
    if (win32::MakeDirectory(strPath, &dwError)) {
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
