// The client's log file on Windows, which the password filter and the client
// service both write: each line is the local time, the writer's name in
// brackets and the text, written with one append, so that the lines of the
// two processes never mix within a line. The file is opened for each line
// and closed again: the filter writes seldom, and a rotated or removed log
// is simply made again.
//
// Nothing of a password is ever handed to it: the texts name accounts,
// controllers and reasons only.
//
// Thread safety: any thread and process may write at once.
#pragma once

#include "platform/CString.h"

// Appends "YYYY-MM-DD HH:MM:SS [strWriter] strText". False when the line
// could not be written (the caller has nowhere else to report that).
bool WriteClientLog(const CString& strPath, const char16_t* pszWriter, const CString& strText);

// The folders the filter and the service write in: the log's and the
// spool's parent. Both run as the system, so a folder that another account
// could change (a link planted in it, a folder swapped for a junction) would
// let that account direct their writes: such a folder must admit the system,
// the Administrators group and this account alone, and be no reparse point.
// The client's own folder (GetClientDataFolder, when CREDFLOW_DATA_DIR does
// not name it) is made so with the two folders above it, below the common
// application data, which every account may add folders to; any other folder
// is made so itself, the folders above it as they are. A folder that exists
// already and admits others is refused, never changed. FALSE with the reason.
BOOL EnsureClientFolder(const CString& strFolder, CString& strError);

// The folder part of a path (up to its last separator), or empty.
CString FolderOf(const CString& strPath);
