// The accounts of this host as the password tools see them.
#pragma once

#include "platform/CString.h"
#include "platform/Types.h"

// The numeric id of the local account strName (its uid). FALSE when this
// host has no such account, or the system keeps no numeric ids (Windows).
BOOL GetUserAccountId(const CString& strName, DWORD& dwId);
