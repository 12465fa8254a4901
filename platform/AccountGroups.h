// The groups a domain account is a member of, as the directory of this
// domain controller lists them: its global groups and its local (domain
// local) groups, those it belongs to through other groups included.
//
// On Windows: NetUserGetGroups and NetUserGetLocalGroups on this machine.
// Linux has no counterpart here (its Samba client reads the groups from the
// directory itself): ERROR_NOT_SUPPORTED.
//
// Thread safety: may be called from any thread.
#pragma once

#include "platform/CString.h"

// 0 with the groups' names, or the system's error code (2221, the user name
// could not be found, for an account the directory does not hold).
DWORD GetAccountGroups(const CString& strAccount, CStringArray& astrGroups);
