// The running program's own location and its environment.
#pragma once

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

// The process command line (GetCommandLineW): the program's own path and its
// arguments as the process received them, joined by blanks.
CString GetCommandLine();
// The arguments as the process received them, the program's own path
// first (argv).
CStringArray GetCommandLineArguments();
// Overwrites argument nIndex (not 0, the program's path) with zeros in the
// process's own argument memory, so that other processes no longer see it in
// the command line (/proc/<pid>/cmdline): for a password given on the
// command line. True when it was overwritten.
bool HideCommandLineArgument(size_t nIndex);
