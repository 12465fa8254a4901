// The module path, the environment and the folder tests on the system's
// calls. The environment is the process's own (the one child processes
// get), not the C run-time's copy.
#include "platform/Module.h"

#include <string>

#include "platform/Error.h"
#include "platform/win32/AccessWin32.h"
#include "platform/win32/ProcessWin32.h"
#include "platform/win32/Win32.h"

CString GetModuleFileName() { return CString(win32::ModulePath()); }

bool GetEnv(const CString& strName, CString& strValue) {
  std::u16string strRead;
  if (!win32::ReadEnvironment(strName, strRead)) {
    strValue.Empty();
    return false;
  }
  strValue = CString(std::move(strRead));
  return true;
}

bool SetEnv(const CString& strName, const CString& strValue) { return win32::WriteEnvironment(strName, strValue); }

bool UnsetEnv(const CString& strName) { return win32::WriteEnvironment(strName, nullptr); }

CString GetTempFolder() {
  CString strFolder;
  if (!GetEnv(u"TEMP", strFolder) || strFolder.IsEmpty()) strFolder = CString(win32::TempPathOfSystem());
  if (strFolder.IsEmpty()) return GetSystemTempFolder();
  // A drive's root, "C:" and its separator, stays whole.
  while (strFolder.GetLength() > 3 && strFolder[strFolder.GetLength() - 1] == kPathSeparator) {
    strFolder = strFolder.Left(strFolder.GetLength() - 1);
  }
  return strFolder;
}

CString GetSystemTempFolder() { return JoinPath(CString(win32::WindowsFolder()), u"Temp"); }

bool IsDirectory(const CString& strPath) {
  bool bDirectory = false;
  return win32::PathAttributes(strPath, &bDirectory) && bDirectory;
}

// What the folder's access control list grants is only known by trying:
// the folder is opened for reading and writing.
bool IsReadWriteDirectory(const CString& strPath) {
  return IsDirectory(strPath) && win32::PathAccessible(strPath, true, true);
}

bool FileExists(const CString& strPath) {
  bool bDirectory = false;
  return win32::PathAttributes(strPath, &bDirectory);
}

bool IsReadableFile(const CString& strPath) {
  bool bDirectory = false;
  return win32::PathAttributes(strPath, &bDirectory) && !bDirectory && win32::PathAccessible(strPath, false, false);
}

// A private folder gets a list of its own that gives this account alone
// access (platform/win32/AccessWin32.h); any other inherits the list of its
// parent.
bool CreateDirectory(const CString& strPath, bool bPrivate) {
  DWORD dwError = 0;
  if (bPrivate) {
    dwError = win32::MakeOwnerOnlyFolder(strPath);
    if (dwError == 0) return true;
  } else if (win32::MakeDirectory(strPath, &dwError)) {
    return true;
  }
  if (dwError == ERROR_ALREADY_EXISTS && IsDirectory(strPath)) return true;
  SetLastError(dwError);
  return false;
}

bool DeleteFile(const CString& strPath) {
  DWORD dwError = 0;
  if (win32::RemoveFile(strPath, &dwError)) return true;
  SetLastError(dwError);
  return false;
}

CString GetCommandLine() { return CString(win32::ProcessCommandLine()); }

CStringArray GetCommandLineArguments() {
  CStringArray astrArgs;
  for (std::u16string& strArg : win32::SplitCommandLine(win32::ProcessCommandLine().c_str())) {
    astrArgs.emplace_back(std::move(strArg));
  }
  return astrArgs;
}

CStringArray GetProgramArguments(int /*argc*/, char** /*argv*/) { return GetCommandLineArguments(); }

// Other processes read the command line from the process's parameter block;
// overwriting it there is not done on this side yet, so the argument stays
// visible and the caller is told so.
bool HideCommandLineArgument(size_t /*nIndex*/) { return false; }
