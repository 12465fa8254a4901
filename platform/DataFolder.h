// The folder of the system's changing data: the retry list and its key, the
// status file, a client's queue.
//
// It is the folder CREDFLOW_DATA_DIR names when that is set (a package's
// units set it). Otherwise it is the folder of the registry file here, and
// on Windows "KOR\CredFlow" below the common application data folder
// (%ProgramData%), made with an access list that admits this account alone,
// so that every program of the installation (the service, credflow-admin)
// finds the same files.
#pragma once

#include "platform/CString.h"

// The folder, without a trailing separator, made when it does not exist.
// FALSE with the reason when it cannot be had.
BOOL GetDataFolder(CString& strFolder, CString& strError);
