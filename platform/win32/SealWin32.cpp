#include <windows.h>

#include <dpapi.h>

#include "platform/win32/Win32.h"

namespace {

// The system hands its result over in memory of its own, freed here; what
// was unsealed is wiped there first.
void TakeBlob(DATA_BLOB& blob, std::string& out, bool bSecret) {
  out.assign(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  if (bSecret) ::SecureZeroMemory(blob.pbData, blob.cbData);
  ::LocalFree(blob.pbData);
}

}  // namespace

namespace win32 {

std::uint32_t ProtectForMachine(const void* p, std::size_t n, std::string& strSealed) {
  strSealed.clear();
  if (n > 0x7FFFFFFF) return ERROR_INVALID_PARAMETER;
  DATA_BLOB in{static_cast<DWORD>(n), static_cast<BYTE*>(const_cast<void*>(p))};
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                          CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return ::GetLastError();
  }
  TakeBlob(out, strSealed, false);
  return 0;
}

std::uint32_t UnprotectForMachine(const void* p, std::size_t n, std::string& strPlain) {
  strPlain.clear();
  if (n > 0x7FFFFFFF) return ERROR_INVALID_DATA;
  DATA_BLOB in{static_cast<DWORD>(n), static_cast<BYTE*>(const_cast<void*>(p))};
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    const DWORD dwError = ::GetLastError();
    return dwError ? dwError : ERROR_INVALID_DATA;
  }
  TakeBlob(out, strPlain, true);
  return 0;
}

}  // namespace win32
