// Machine-scope sealing on the data protection API (SealWin32.cpp).
#include "platform/MachineSeal.h"

#include "platform/CString.h"
#include "platform/win32/Win32.h"

DWORD SealForMachine(const void* p, size_t n, std::string& strSealed) {
  return win32::ProtectForMachine(p, n, strSealed);
}

DWORD UnsealForMachine(const std::string& strSealed, std::string& strPlain) {
  return win32::UnprotectForMachine(strSealed.data(), strSealed.size(), strPlain);
}
