#include "filter/ClientLog.h"

#include <cstdio>

#include "filter/FilterSettings.h"
#include "platform/AppendFile.h"
#include "platform/PrivateFile.h"
#include "platform/Module.h"
#include "platform/Text.h"
#include "platform/Time.h"

bool WriteClientLog(const CString& strPath, const char16_t* pszWriter, const CString& strText) {
  SYSTEMTIME st;
  GetLocalTime(&st);
  char szTime[64];
  std::snprintf(szTime, sizeof szTime, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond);
  // One line, whatever the text holds.
  CString strLine = strText;
  strLine.Replace(u'\r', u' ');
  strLine.Replace(u'\n', u' ');
  const std::string line = std::string(szTime) + " [" + ToUtf8(pszWriter) + "] " + ToUtf8(strLine) + "\n";
  CString strError;
  if (!EnsureClientFolder(FolderOf(strPath), strError)) return false;
  CAppendFile file;
  if (!file.Open(strPath, strError)) return false;
  return file.Append(line);
}

CString FolderOf(const CString& strPath) {
  const int nSlash = strPath.ReverseFind(kPathSeparator);
  return nSlash > 0 ? strPath.Left(nSlash) : CString();
}

BOOL EnsureClientFolder(const CString& strFolder, CString& strError) {
  if (strFolder.IsEmpty()) {
    strError = u"no folder";
    return FALSE;
  }
  CString strData;
  const bool bOwnFolder = !(GetEnv(u"CREDFLOW_DATA_DIR", strData) && !strData.IsEmpty()) &&
                          strFolder.CompareNoCase(GetClientDataFolder()) == 0;
  CStringArray astrMade;
  if (bOwnFolder) {
    // "Tarvox AG", "KORCredFlow" and "Client" below the common application
    // data.
    CString s = strFolder;
    for (int i = 0; i < 3; ++i) {
      astrMade.insert(astrMade.begin(), s);
      s = FolderOf(s);
    }
  } else {
    for (int i = strFolder.Find(kPathSeparator, 1); i > 0; i = strFolder.Find(kPathSeparator, i + 1)) {
      const CString strParent = strFolder.Left(i);
      // "C:" is a drive, not a folder to make.
      if (strParent.GetLength() > 2 && !IsDirectory(strParent)) CreateDirectory(strParent, false);
    }
    astrMade.push_back(strFolder);
  }
  for (const CString& s : astrMade) {
    if (!EnsurePrivateDirectory(s, strError, true)) return FALSE;
  }
  return TRUE;
}