// Where the controller finds its own files and keeps the files of its Perl
// runs.
//
// CAppPaths: the module directory (the executable's folder, ending in the
// path separator) and the working directory (<TEMP>/Tarvox). Each is computed on its first
// request, under the instance's lock, and never changes afterwards. Both may
// be asked for from any thread.
//
// CModuleLocation: the executable's path split into folder and file name.
#pragma once

#include <mutex>

#include "platform/CString.h"

class CAppPaths {
 public:
  // The executable's folder, ending in the path separator, so that relative
  // names such as "Scripts/Main_Analysis.txt" (in the system's form,
  // NativePath) can be appended directly. A path without a separator is
  // kept whole.
  CString GetModuleDirectory();
  // The folder for the transient files of Perl runs, without a trailing
  // separator: "Tarvox" below the temporary folder (GetTempFolder: TEMP,
  // else the system's). The folder is
  // (re)created, private to the service account, at every call; it exists
  // afterwards unless it cannot be created. The path may hold blanks: callers
  // quote it on command lines.
  CString GetWorkingDirectory();

  // The folder name below the temporary directory.
  static const CString& WorkingFolderName();

 private:
  std::mutex m_lock;
  CString m_strModuleDirectory;
  CString m_strWorkingDirectory;
};

// The process-wide instance.
CAppPaths& GetAppPaths();

class CModuleLocation {
 public:
  // Fills the fields from the running executable's path.
  CModuleLocation();
  // Fills the fields from a given path (the same split).
  explicit CModuleLocation(const CString& strPath);

  // The folder, without a trailing separator; empty when the path has none.
  CString m_strDirectory;
  // The file name with its extension; empty when the path has no separator.
  CString m_strFileName;
  CString m_strPath;
};
