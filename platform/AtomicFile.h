// Whole-file reads and crash-safe whole-file replacement, for small state
// files that must survive a kill at any moment (the retry list).
//
// WriteFileAtomically writes the bytes to a new, exclusively created
// temporary file beside the target (links refused, mode 0600), flushes it to
// disk, renames it over the target and flushes the folder: after a crash the
// path holds the old contents or the new, never a mixture. A temporary file
// left by a crash is replaced at the next write.
//
// Thread safety: the functions keep no state; callers serialise writes of
// one path themselves.
#pragma once

#include <cstddef>
#include <string>

#include "platform/CString.h"

// Replaces strPath's contents with the n bytes at p. FALSE with the system's
// text in strError when any step failed; the old contents then stay.
BOOL WriteFileAtomically(const CString& strPath, const void* p, size_t n, CString& strError);
// The same for a file that holds nothing secret and that other accounts'
// programs read (a metrics file): mode 0644 on Linux.
BOOL WritePublicFileAtomically(const CString& strPath, const void* p, size_t n, CString& strError);

// Reads the whole file into bytes (at most nMaxBytes; a larger file fails).
// The last component must not be a link. Returns 1 when read, 0 when the file
// does not exist, -1 on any other failure (strError says why).
int ReadWholeFile(const CString& strPath, size_t nMaxBytes, std::string& bytes, CString& strError);

// Renames strPath to strPath + strSuffix + a time stamp, so that a damaged
// file is kept for inspection and never overwritten. Returns the new path, or
// an empty text when the rename failed.
CString MoveFileAside(const CString& strPath, const CString& strSuffix);
