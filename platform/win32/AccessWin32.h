// Owner-only access control lists for private folders, in neutral
// types (see Win32.h). A private object is one that only the account this
// process runs under may use: its owner is that account (or the token's
// default owner, the Administrators group for an elevated administrator),
// and its discretionary access control list grants access to that account
// alone (and to LocalSystem, the system itself, which may take any object). The lists made here are protected from inheritance as well, so
// that nothing the parent folder grants reaches the folder.
#pragma once

#include <cstdint>

namespace win32 {

// Creates the folder with an owner-only list that its files and subfolders
// inherit. 0 or the Windows error (ERROR_ALREADY_EXISTS for an existing
// path, which keeps its own list).
// bAdministrators: the Administrators group is granted everything too (a
// folder of the system's own services that administrators read).
std::uint32_t MakeOwnerOnlyFolder(const char16_t* pszPath, bool bAdministrators = false);

enum class Privacy {
  kPrivate,
  kMissing,
  kWrongKind,      // a file where a folder is wanted, or the other way round
  kReparsePoint,   // a symbolic link, a junction or a mount point
  kOtherOwner,
  kOpenToOthers,   // no list, or a list that grants another account anything
  kSystemError,    // *pnError holds the code
};
// Examines the object itself (a reparse point at the path is not followed):
// a folder with bFolder, else a file.
// bAdministrators: the Administrators group may own it and be granted
// access as well.
Privacy CheckPrivacy(const char16_t* pszPath, bool bFolder, std::uint32_t* pnError, bool bAdministrators = false);

// Opens a file for reading (a reparse point at the path is not followed)
// and examines the list of what was opened, so that nothing can be put in
// its place between the check and the read. The handle (for ReadHandle and
// CloseFileHandle of Win32.h) when *pPrivacy is kPrivate, else nullptr
// with *pPrivacy, and *pnError for kSystemError.
void* OpenPrivateFile(const char16_t* pszPath, Privacy* pPrivacy, std::uint32_t* pnError);

// Opens a private folder (as CheckPrivacy finds it) and keeps it open
// without sharing its deletion: while the handle is open the folder cannot
// be renamed, removed or replaced, nor can any folder above it be renamed.
// The handle (CloseFileHandle closes it) when *pPrivacy is kPrivate, else
// nullptr with *pPrivacy, and *pnError for kSystemError.
void* OpenPrivateFolder(const char16_t* pszPath, Privacy* pPrivacy, std::uint32_t* pnError);

// Opens a private file for reading and writing (a reparse point is not
// followed), or makes it with an owner-only list when it is missing; shared
// with readers, writers and a rename over it. The handle, or nullptr with
// *pPrivacy (kMissing is not returned) and *pnError.
void* OpenPrivateFileForUpdate(const char16_t* pszPath, Privacy* pPrivacy, std::uint32_t* pnError);

// Creates a new file for writing with an owner-only list; an existing path
// (a link among them) fails with ERROR_FILE_EXISTS. The handle, or nullptr
// with *pnError.
void* CreateOwnerOnlyFile(const char16_t* pszPath, std::uint32_t* pnError);

}  // namespace win32
