#include <windows.h>

#include "platform/win32/Win32.h"

namespace {

HKEY Key(void* h) { return static_cast<HKEY>(h); }
LPCWSTR Wide(const char16_t* psz) { return reinterpret_cast<LPCWSTR>(psz); }
LPWSTR Wide(char16_t* psz) { return reinterpret_cast<LPWSTR>(psz); }

// The registry calls return their code; DWORD in and out parameters pass
// through locals of the system's type.
std::uint32_t Code(LSTATUS r) { return static_cast<std::uint32_t>(r); }

}  // namespace

namespace win32 {

void* LocalMachineKey() { return HKEY_LOCAL_MACHINE; }

std::uint32_t RegistryOpen(void* hKey, const char16_t* pszSubKey, std::uint32_t nAccess, void** phResult) {
  HKEY h = nullptr;
  LSTATUS r = ::RegOpenKeyExW(Key(hKey), Wide(pszSubKey), 0, nAccess, &h);
  if (r == ERROR_SUCCESS) *phResult = h;
  return Code(r);
}

std::uint32_t RegistryCreate(void* hKey, const char16_t* pszSubKey, std::uint32_t nAccess, void** phResult,
                             std::uint32_t* pnDisposition) {
  HKEY h = nullptr;
  DWORD dwDisposition = 0;
  LSTATUS r = ::RegCreateKeyExW(Key(hKey), Wide(pszSubKey), 0, nullptr, REG_OPTION_NON_VOLATILE, nAccess, nullptr,
                                &h, &dwDisposition);
  if (r == ERROR_SUCCESS) {
    *phResult = h;
    if (pnDisposition) *pnDisposition = dwDisposition;
  }
  return Code(r);
}

std::uint32_t RegistryClose(void* hKey) { return Code(::RegCloseKey(Key(hKey))); }

std::uint32_t RegistryQuery(void* hKey, const char16_t* pszName, std::uint32_t* pnType, std::uint8_t* pData,
                            std::uint32_t* pcbData) {
  DWORD dwType = 0;
  DWORD cbData = pcbData ? *pcbData : 0;
  LSTATUS r = ::RegQueryValueExW(Key(hKey), Wide(pszName), nullptr, &dwType, pData, pcbData ? &cbData : nullptr);
  if (pnType) *pnType = dwType;
  if (pcbData) *pcbData = cbData;
  return Code(r);
}

std::uint32_t RegistrySet(void* hKey, const char16_t* pszName, std::uint32_t nType, const std::uint8_t* pData,
                          std::uint32_t cbData) {
  return Code(::RegSetValueExW(Key(hKey), Wide(pszName), 0, nType, pData, cbData));
}

std::uint32_t RegistryDeleteValueOf(void* hKey, const char16_t* pszName) {
  return Code(::RegDeleteValueW(Key(hKey), Wide(pszName)));
}

std::uint32_t RegistryEnumValueAt(void* hKey, std::uint32_t nIndex, char16_t* pszName, std::uint32_t* pcchName,
                                  std::uint32_t* pnType, std::uint8_t* pData, std::uint32_t* pcbData) {
  DWORD cchName = *pcchName;
  DWORD dwType = 0;
  DWORD cbData = pcbData ? *pcbData : 0;
  LSTATUS r = ::RegEnumValueW(Key(hKey), nIndex, Wide(pszName), &cchName, nullptr, &dwType, pData,
                              pcbData ? &cbData : nullptr);
  *pcchName = cchName;
  if (pnType) *pnType = dwType;
  if (pcbData) *pcbData = cbData;
  return Code(r);
}

std::uint32_t RegistryEnumKeyAt(void* hKey, std::uint32_t nIndex, char16_t* pszName, std::uint32_t* pcchName) {
  DWORD cchName = *pcchName;
  LSTATUS r = ::RegEnumKeyExW(Key(hKey), nIndex, Wide(pszName), &cchName, nullptr, nullptr, nullptr, nullptr);
  *pcchName = cchName;
  return Code(r);
}

std::uint32_t RegistryInfo(void* hKey, std::uint32_t* pnSubKeys, std::uint32_t* pnMaxSubKeyLen,
                           std::uint32_t* pnValues, std::uint32_t* pnMaxValueNameLen, std::uint32_t* pnMaxValueLen) {
  DWORD nSubKeys = 0, nMaxSubKeyLen = 0, nValues = 0, nMaxValueNameLen = 0, nMaxValueLen = 0;
  LSTATUS r = ::RegQueryInfoKeyW(Key(hKey), nullptr, nullptr, nullptr, &nSubKeys, &nMaxSubKeyLen, nullptr, &nValues,
                                 &nMaxValueNameLen, &nMaxValueLen, nullptr, nullptr);
  if (r == ERROR_SUCCESS) {
    if (pnSubKeys) *pnSubKeys = nSubKeys;
    if (pnMaxSubKeyLen) *pnMaxSubKeyLen = nMaxSubKeyLen;
    if (pnValues) *pnValues = nValues;
    if (pnMaxValueNameLen) *pnMaxValueNameLen = nMaxValueNameLen;
    if (pnMaxValueLen) *pnMaxValueLen = nMaxValueLen;
  }
  return Code(r);
}

std::uint32_t RegistryDeleteKeyOf(void* hKey, const char16_t* pszSubKey) {
  return Code(::RegDeleteKeyW(Key(hKey), Wide(pszSubKey)));
}

std::uint32_t RegistryDeleteTreeOf(void* hKey, const char16_t* pszSubKey) {
  return Code(::RegDeleteTreeW(Key(hKey), Wide(pszSubKey)));
}

}  // namespace win32
