#include "script/AppPaths.h"

#include "platform/Module.h"

const CString& CAppPaths::WorkingFolderName() {
  static const CString name(u"Tarvox");
  return name;
}

CString CAppPaths::GetModuleDirectory() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_strModuleDirectory.IsEmpty()) {
    CString strPath = GetModuleFileName();
    int n = strPath.ReverseFind(kPathSeparator);
    m_strModuleDirectory = n >= 0 ? strPath.Left(n + 1) : strPath;
  }
  return m_strModuleDirectory;
}

CString CAppPaths::GetWorkingDirectory() {
  CString strPath;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_strWorkingDirectory.IsEmpty()) {
      // There are no short names: a TEMP holding blanks is quoted by the
      // callers instead. Without TEMP the folder goes below the system's
      // temporary folder: the root of the file system is not writable by
      // the service account.
      m_strWorkingDirectory = JoinPath(GetTempFolder(), WorkingFolderName());
    }
    strPath = m_strWorkingDirectory;
  }
  // An existing folder is the normal case; the result is not needed.
  CreateDirectory(strPath);
  return strPath;
}

CAppPaths& GetAppPaths() {
  static CAppPaths paths;
  return paths;
}

CModuleLocation::CModuleLocation() : CModuleLocation(GetModuleFileName()) {}

CModuleLocation::CModuleLocation(const CString& strPath) : m_strPath(strPath) {
  int n = strPath.ReverseFind(kPathSeparator);
  if (n < 0) return;
  m_strDirectory = strPath.Left(n);
  m_strFileName = strPath.Mid(n + 1);
}
