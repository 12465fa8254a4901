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

// Makes the folders above strPath that do not exist, as ordinary folders
// (the client's data folder above the spool and the log).
void MakeParentFolders(const CString& strPath);
