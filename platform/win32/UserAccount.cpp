#include "platform/UserAccount.h"

// Windows accounts are named by SIDs, not numbers: no account has an id
// here.
BOOL GetUserAccountId(const CString& /*strName*/, DWORD& /*dwId*/) { return FALSE; }
