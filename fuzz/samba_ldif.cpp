// The reading of the LDIF samba-tool gives the sync hook: it must stay
// within the bytes, and an account it accepts has a name and a GUID that
// may name it in the hook's state file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/samba/SambaLdif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view ldif(reinterpret_cast<const char*>(data), size);
  CSyncedAccount account;
  CString strError;
  if (!ParseSyncedAccount(ldif, account, strError)) {
    if (strError.IsEmpty()) std::abort();
    return 0;
  }
  if (account.strAccount.IsEmpty() || account.strGuid.IsEmpty() ||
      account.strGuid.Str().find_first_of(u" \t\r\n") != std::u16string::npos)
    std::abort();
  return 0;
}
