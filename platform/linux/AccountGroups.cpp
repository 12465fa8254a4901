// No directory look-up on this side: see platform/AccountGroups.h.
#include "platform/AccountGroups.h"

#include "platform/Error.h"

DWORD GetAccountGroups(const CString&, CStringArray& astrGroups) {
  astrGroups.clear();
  return ERROR_NOT_SUPPORTED;
}
