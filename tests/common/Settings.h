// The controller's settings written through this process's registry layer,
// for tests that run the listener or the checks in their own process.
#pragma once

#include <string>

#include "platform/Text.h"
#include "support/ControllerSettings.h"
#include "support/RegistryKey.h"

inline void SetSetting(const char16_t* pszName, DWORD dwValue) {
  CRegistryKey key;
  key.SetPath(HKEY_LOCAL_MACHINE, CControllerSettings::kKeyPath);
  key.SetDWORD(pszName, dwValue);
}
inline void SetSetting(const char16_t* pszName, const CString& strValue) {
  CRegistryKey key;
  key.SetPath(HKEY_LOCAL_MACHINE, CControllerSettings::kKeyPath);
  key.SetString(pszName, strValue);
}
inline void SetSetting(const char16_t* pszName, const std::string& strValue) {
  SetSetting(pszName, FromUtf8(strValue));
}
