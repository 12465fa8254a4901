// The common application data folder is found through the environment
// (ProgramData, else ALLUSERSPROFILE as older systems name it), which the
// system sets for services too.
#include "platform/DataFolder.h"

#include "platform/Module.h"

BOOL GetDataFolder(CString& strFolder, CString& strError) {
  if (GetEnv(u"CREDFLOW_DATA_DIR", strFolder) && !strFolder.IsEmpty()) {
    while (strFolder.GetLength() > 3 &&
           (strFolder[strFolder.GetLength() - 1] == u'\\' || strFolder[strFolder.GetLength() - 1] == u'/')) {
      strFolder = strFolder.Left(strFolder.GetLength() - 1);
    }
    if (IsDirectory(strFolder) || CreateDirectory(strFolder, true)) return TRUE;
    strError = FormatText(u"The data folder %s does not exist and cannot be made", strFolder);
    return FALSE;
  }
  CString strCommon;
  if ((!GetEnv(u"ProgramData", strCommon) || strCommon.IsEmpty()) &&
      (!GetEnv(u"ALLUSERSPROFILE", strCommon) || strCommon.IsEmpty())) {
    strError = u"The common application data folder is not known (ProgramData is not set)";
    return FALSE;
  }
  // The product's folder is private to the account; the one above it is
  // the vendor's and inherits the common folder's list.
  const CString strVendor = JoinPath(strCommon, u"KOR");
  strFolder = JoinPath(strVendor, u"CredFlow");
  if (IsDirectory(strFolder)) return TRUE;
  if ((IsDirectory(strVendor) || CreateDirectory(strVendor, false)) && CreateDirectory(strFolder, true)) return TRUE;
  strError = FormatText(u"The data folder %s cannot be made", strFolder);
  return FALSE;
}
