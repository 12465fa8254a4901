// The accessors of a security identifier: the SID record has the system's
// layout on both sides.
#include <cstddef>

#include "platform/SystemInfo.h"

SID_IDENTIFIER_AUTHORITY* GetSidIdentifierAuthority(PSID pSid) { return &static_cast<SID*>(pSid)->IdentifierAuthority; }

BYTE* GetSidSubAuthorityCount(PSID pSid) { return &static_cast<SID*>(pSid)->SubAuthorityCount; }

DWORD* GetSidSubAuthority(PSID pSid, DWORD nSubAuthority) {
  if (nSubAuthority >= SID_MAX_SUB_AUTHORITIES) return nullptr;
  return &static_cast<SID*>(pSid)->SubAuthority[nSubAuthority];
}

DWORD GetLengthSid(PSID pSid) {
  const SID* p = static_cast<const SID*>(pSid);
  BYTE n = p->SubAuthorityCount > SID_MAX_SUB_AUTHORITIES ? SID_MAX_SUB_AUTHORITIES : p->SubAuthorityCount;
  return static_cast<DWORD>(offsetof(SID, SubAuthority) + n * sizeof(DWORD));
}
