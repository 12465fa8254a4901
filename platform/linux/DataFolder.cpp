#include "platform/DataFolder.h"

#include "platform/Module.h"
#include "platform/Registry.h"

BOOL GetDataFolder(CString& strFolder, CString& strError) {
  if (!GetEnv(u"CREDFLOW_DATA_DIR", strFolder) || strFolder.IsEmpty()) {
    const CString strRegistry = RegGetFilePath();
    const int nSlash = strRegistry.ReverseFind(u'/');
    strFolder = nSlash > 0 ? strRegistry.Left(nSlash) : nSlash == 0 ? CString(u"/") : CString(u".");
  }
  while (strFolder.GetLength() > 1 && strFolder[strFolder.GetLength() - 1] == u'/') {
    strFolder = strFolder.Left(strFolder.GetLength() - 1);
  }
  if (IsDirectory(strFolder) || CreateDirectory(strFolder, true)) return TRUE;
  strError = FormatText(u"The data folder %s does not exist and cannot be made", strFolder);
  return FALSE;
}
