// No machine-scope sealing on Linux: see platform/MachineSeal.h.
#include "platform/MachineSeal.h"

#include "platform/Error.h"

DWORD SealForMachine(const void*, size_t, std::string& strSealed) {
  strSealed.clear();
  return ERROR_NOT_SUPPORTED;
}

DWORD UnsealForMachine(const std::string&, std::string& strPlain) {
  strPlain.clear();
  return ERROR_NOT_SUPPORTED;
}
