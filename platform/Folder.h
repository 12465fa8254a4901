// Folders that hold private files: the working folder of the Perl runs.
//
// Windows gives a folder below TEMP to its creator alone through its ACL; here
// a folder is private when it is a real folder (not a symbolic link), owned by
// the effective user of this process, and gives no access to group or others.
#pragma once

#include "platform/CString.h"

// True when strPath is a private folder as described above.
bool IsPrivateDirectory(const CString& strPath);

// Makes a new private folder with a unique name: strParent, "/", strPrefix
// and six random characters. Returns FALSE and sets the last error when it
// cannot.
BOOL CreateUniqueDirectory(const CString& strParent, const CString& strPrefix, CString& strCreated);

// The names (not paths) of the entries of a folder that begin with strPrefix,
// regular files and links only. An unreadable folder gives none.
CStringArray ListFiles(const CString& strFolder, const CString& strPrefix);

// Removes an empty folder. Returns FALSE and sets the last error when it
// cannot (not empty, missing, no right).
BOOL RemoveDirectory(const CString& strPath);
