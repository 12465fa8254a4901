#include "filter/ClientLog.h"

#include <cstdio>

#include "platform/AppendFile.h"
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
  CAppendFile file;
  CString strError;
  if (!file.Open(strPath, strError)) {
    // The first line of a new client: its folder is made here.
    MakeParentFolders(strPath);
    if (!file.Open(strPath, strError)) return false;
  }
  return file.Append(line);
}

void MakeParentFolders(const CString& strPath) {
  for (int i = strPath.Find(kPathSeparator, 1); i > 0; i = strPath.Find(kPathSeparator, i + 1)) {
    const CString strParent = strPath.Left(i);
    // "C:" is a drive, not a folder to make.
    if (strParent.GetLength() <= 2 || IsDirectory(strParent)) continue;
    CreateDirectory(strParent, false);
  }
}
