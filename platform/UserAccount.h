// The accounts of this host as the password tools see them: the numeric id
// of an account, and the password of an account of this computer in the
// manner of NetUserSetInfo (level 1003) and NetUserChangePassword, for the
// Windows agent's password tool. The passwords are passed through, never
// copied into storage of this layer.
//
// Linux changes no password here (its agents change passwords through the
// system's own tools): those calls fail with ERROR_NOT_SUPPORTED.
#pragma once

#include "platform/CString.h"
#include "platform/Types.h"

// The numeric id of the local account strName (its uid). FALSE when this
// host has no such account, or the system keeps no numeric ids (Windows).
BOOL GetUserAccountId(const CString& strName, DWORD& dwId);

// Sets the password of the account (a name of this computer's accounts).
// With pstrOld the change goes through NetUserChangePassword, which checks
// the old password and the account's password rules as a user's own change
// does; without it NetUserSetInfo sets the new one. 0 or the system's code.
DWORD SetAccountPassword(const CString& strAccount, const CString& strNew, const CString* pstrOld);

// The system's text of a code of these calls, the network management codes
// (2100 to 2999) included, without its line end; empty when the system has
// none.
CString AccountErrorText(DWORD dwCode);

// Whether the account is this computer's built-in administrator: the
// account named Administrator (any case), or the relative identifier 500 of
// its account domain, whatever it has been renamed to. FALSE with dwError 0
// for another account; dwError holds the code when the account could not be
// looked up. Always FALSE on Linux (root is found by its uid).
BOOL IsBuiltInAdministrator(const CString& strAccount, DWORD& dwError);
