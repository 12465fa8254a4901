// The running program's own location and its environment.
#pragma once

#include <algorithm>

#include "platform/CString.h"

// Full path of the running executable (GetModuleFileNameW).
CString GetModuleFileName();

// Environment access in UTF-16. GetEnv returns false when the variable is unset.
bool GetEnv(const CString& strName, CString& strValue);
bool SetEnv(const CString& strName, const CString& strValue);
bool UnsetEnv(const CString& strName);

// File system queries used when choosing folders.
bool IsDirectory(const CString& strPath);
// True when the process may read and write in the folder (and enter it).
bool IsReadWriteDirectory(const CString& strPath);
bool FileExists(const CString& strPath);
// True when the process may open the file for reading.
bool IsReadableFile(const CString& strPath);
// Creates one folder (mode 0700 unless bPrivate is false: 0755); true when it
// exists afterwards.
bool CreateDirectory(const CString& strPath, bool bPrivate = true);
bool DeleteFile(const CString& strPath);
// The separator between folders in a path, and between PATH entries.
#ifdef _WIN32
constexpr char16_t kPathSeparator = u'\\';
constexpr char16_t kPathListSeparator = u';';
#else
constexpr char16_t kPathSeparator = u'/';
constexpr char16_t kPathListSeparator = u':';
#endif

// A relative path written with "/" between its parts, as the program's own
// names are ("Scripts/Main_Analysis.txt", "KOR Perl/bin"), in the system's
// form: each "/" becomes kPathSeparator.
inline CString NativePath(const CString& strRelative) {
  CString s = strRelative;
  s.Replace(u'/', kPathSeparator);
  return s;
}
// strName below strFolder, with one separator between them whether or not
// strFolder ends in one. An empty folder gives strName as it stands.
inline CString JoinPath(const CString& strFolder, const CString& strName) {
  if (strFolder.IsEmpty()) return strName;
  if (strFolder[strFolder.GetLength() - 1] == kPathSeparator) return strFolder + strName;
  return strFolder + kPathSeparator + strName;
}

// Whether a path is absolute: from "/" here; on Windows with a drive and a
// separator ("C:\\...", "C:/..."), or from a separator ("\\\\server\\...").
inline bool IsAbsolutePath(const CString& strPath) {
  if (strPath.IsEmpty()) return false;
#ifdef _WIN32
  if (strPath[0] == u'\\' || strPath[0] == u'/') return true;
  return strPath.GetLength() >= 3 && strPath[1] == u':' && (strPath[2] == u'\\' || strPath[2] == u'/');
#else
  return strPath[0] == u'/';
#endif
}
// The folder part of a path, without its last separator; empty when the
// path has none. On Windows "/" separates as well.
inline CString FolderOfPath(const CString& strPath) {
  int n = strPath.ReverseFind(kPathSeparator);
#ifdef _WIN32
  n = std::max(n, strPath.ReverseFind(u'/'));
#endif
  return n >= 0 ? strPath.Left(n) : CString();
}

// The folder for temporary files, without a trailing separator: TEMP when
// it is set and not empty, else the system's choice (here TMPDIR, else
// /tmp; GetTempPathW on Windows).
CString GetTempFolder();
// The machine's own temporary folder, whatever the environment says: /tmp
// here, the Temp folder of the Windows folder on Windows. For when the
// folder GetTempFolder gives cannot be used.
CString GetSystemTempFolder();

// The process command line (GetCommandLineW): the program's own path and its
// arguments as the process received them, joined by blanks.
CString GetCommandLine();
// The arguments as the process received them, the program's own path
// first (argv).
CStringArray GetCommandLineArguments();
// The arguments main received, as wide text, the program's own path first:
// here argv read as UTF-8; on Windows the wide command line, as argv holds
// the arguments in the ANSI code page there (argc and argv are not used).
CStringArray GetProgramArguments(int argc, char** argv);
// Overwrites argument nIndex (not 0, the program's path) with zeros in the
// process's own argument memory, so that other processes no longer see it in
// the command line (/proc/<pid>/cmdline): for a password given on the
// command line. True when it was overwritten.
bool HideCommandLineArgument(size_t nIndex);
