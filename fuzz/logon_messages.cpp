// The messages between the controller and its old-password check helper, as
// either side reads them: anything that decodes is within the bounds and
// encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "processing/LogonHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CString strDomain, strUserName, strPassword;
  std::vector<BYTE> again;
  if (DecodeLogonRequest(data, size, strDomain, strUserName, strPassword)) {
    if (size > MaxLogonRequestBytes() || !EncodeLogonRequest(strDomain, strUserName, strPassword, again) ||
        again != std::vector<BYTE>(data, data + size)) {
      std::abort();
    }
  }
  CLogonVerdict verdict;
  if (DecodeLogonReply(data, size, verdict)) {
    if (size > MaxLogonReplyBytes() || !EncodeLogonReply(verdict, again) ||
        again != std::vector<BYTE>(data, data + size)) {
      std::abort();
    }
  }
  return 0;
}
