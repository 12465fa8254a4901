// Files that hold secrets on a host of their own: a key file that must be
// private to its owner, the files of a private working folder, and the
// clean-up of such a folder.
//
// A file is private when it is a regular file (not a link), owned by the
// effective user of this process or by root, and gives no access to group or
// others.
#pragma once

#include <cstddef>
#include <string>

#include "platform/CString.h"

// Reads a private file whole (at most nMaxBytes). Returns 1 when read, 0 when
// it does not exist, -1 otherwise with the reason in strError: not a regular
// file, a link, another owner, access for group or others (the text gives
// the mode and asks for 0600), too large, or the system's error.
int ReadPrivateFile(const CString& strPath, size_t nMaxBytes, std::string& bytes, CString& strError);

// Creates or replaces a file mode 0600 (links refused) holding the n bytes at
// p. FALSE with the reason in strError.
BOOL WritePrivateFile(const CString& strPath, const void* p, size_t n, CString& strError);

// Reads a file of a private folder whole, at most nMaxBytes; bTruncated tells
// whether it held more. Links are refused. FALSE with the reason in strError.
BOOL ReadFileStart(const CString& strPath, size_t nMaxBytes, std::string& bytes, bool& bTruncated,
                   CString& strError);

// Makes the folder mode 0700 when it does not exist. TRUE when it is then a
// private folder (platform/Folder.h); else FALSE with the reason.
// bAdministrators: on Windows the Administrators group may own the folder
// and use it too (root may here in any case).
BOOL EnsurePrivateDirectory(const CString& strPath, CString& strError, bool bAdministrators = false);

// Removes the files directly in a folder (links are removed, not followed;
// subfolders stay). TRUE when the folder exists and is empty afterwards.
BOOL EmptyFolder(const CString& strPath);

// Removes a folder and the files directly in it (no subfolders are
// followed; links are removed, not followed). TRUE when the folder is gone.
BOOL RemoveFolderAndFiles(const CString& strPath);

// The names of the subfolders of a folder that begin with strPrefix (real
// folders, not links).
CStringArray ListSubfolders(const CString& strFolder, const CString& strPrefix);
