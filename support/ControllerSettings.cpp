#include "support/ControllerSettings.h"

#include <atomic>
#include <cstring>

#include "platform/Module.h"
#include "platform/Registry.h"
#include "script/AppPaths.h"

namespace {

constexpr DWORD kBufferBytes = 1024;

std::atomic<HKEY> g_hSettingsKey{nullptr};

// The shared key handle, opened on first use with query access. A failed
// open leaves it null and the next read tries again; while the key is
// missing every read of every thread tries, so the tries take no lock. Of
// two threads that open it at once, one keeps its handle and the other
// closes its own. The handle is never closed: it names the key by path, so
// it stays good when the key is deleted and made again.
HKEY SettingsKey() {
  HKEY h = g_hSettingsKey.load(std::memory_order_acquire);
  if (h) return h;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, CControllerSettings::kKeyPath, 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) {
    return nullptr;
  }
  HKEY hKept = nullptr;
  if (!g_hSettingsKey.compare_exchange_strong(hKept, h, std::memory_order_acq_rel)) {
    RegCloseKey(h);
    return hKept;
  }
  return h;
}

// Reads the value into the zeroed buffer; false when it cannot be read.
bool ReadValue(LPCWSTR lpszName, BYTE (&buf)[kBufferBytes]) {
  std::memset(buf, 0, sizeof buf);
  HKEY h = SettingsKey();
  if (!h) return false;
  DWORD cb = kBufferBytes;
  return RegQueryValueExW(h, lpszName, nullptr, nullptr, buf, &cb) == ERROR_SUCCESS;
}

DWORD FirstDWORD(const BYTE* b) {
  return static_cast<DWORD>(b[0]) | (static_cast<DWORD>(b[1]) << 8) | (static_cast<DWORD>(b[2]) << 16) |
         (static_cast<DWORD>(b[3]) << 24);
}

CString ChooseScript(LPCWSTR lpszIndexName, LPCWSTR lpszFormat, LPCWSTR lpszDefaultFile) {
  DWORD index = CControllerSettings::ReadDWORD(lpszIndexName, 0);
  CStringArray files;
  files.reserve(5);
  for (int i = 0; i < 5; ++i) files.push_back(CControllerSettings::ReadString(FormatText(lpszFormat, i), CString()));
  const CString& chosen = files[index < 5 ? index : 0];
  if (chosen.IsEmpty()) return GetAppPaths().GetModuleDirectory() + NativePath(lpszDefaultFile);
  return chosen;
}

}  // namespace

DWORD CControllerSettings::ReadDWORD(LPCWSTR lpszName, DWORD dwDefault) {
  BYTE buf[kBufferBytes];
  return ReadValue(lpszName, buf) ? FirstDWORD(buf) : dwDefault;
}

CString CControllerSettings::ReadString(LPCWSTR lpszName, const CString& strDefault) {
  BYTE buf[kBufferBytes];
  if (!ReadValue(lpszName, buf)) return strDefault;
  // The text ends at its first zero, and at the latest after 511 characters,
  // so that a value filling the buffer without a terminator is cut, not
  // read past.
  CString s;
  for (DWORD i = 0; i + 1 < kBufferBytes / 2; ++i) {
    char16_t c = static_cast<char16_t>(buf[2 * i] | (buf[2 * i + 1] << 8));
    if (!c) break;
    s += c;
  }
  return s;
}

BOOL CControllerSettings::IsOn(int nSetting) {
  static constexpr const char16_t* kNames[] = {kTestMode, kValidation, kVerbose, kVerboseOnError};
  if (nSetting < 0 || nSetting > 3) return FALSE;
  BYTE buf[kBufferBytes];
  return ReadValue(kNames[nSetting], buf) && FirstDWORD(buf) != 0 ? TRUE : FALSE;
}

CString CControllerSettings::GetMainScriptFile() {
  return ChooseScript(kScriptMain, kMainFormat, u"Scripts/Main_Analysis.txt");
}

CString CControllerSettings::GetValidationScriptFile() {
  return ChooseScript(kScriptValid, kValidationFormat, u"Scripts/Pwd_Validation.txt");
}
