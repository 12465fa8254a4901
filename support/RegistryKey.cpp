#include "support/RegistryKey.h"

#include <vector>

#include "support/TextHelpers.h"

CRegistryKey::~CRegistryKey() {
  HKEY h = m_hKey.exchange(nullptr);
  if (h) RegCloseKey(h);
}

namespace {

// Opens hRoot\strPath as SetPath describes; null when a step fails.
HKEY Bind(HKEY hRoot, const CString& strPath) {
  CRegHandle key;
  // Split at every backslash: an empty path gives no component, a backslash
  // at either end an empty first or last one (which opens the same key).
  CStringArray parts;
  SplitAtChar(strPath, u'\\', parts);
  bool bOk = !parts.empty() && RegOpenKeyExW(hRoot, parts[0], 0, KEY_ALL_ACCESS, key.Receive()) == ERROR_SUCCESS;
  for (size_t i = 1; bOk && i < parts.size(); ++i) {
    CRegHandle next;
    bOk = RegCreateKeyW(key.Get(), parts[i], next.Receive()) == ERROR_SUCCESS;
    key = std::move(next);
  }
  return bOk ? key.Release() : nullptr;
}

}  // namespace

void CRegistryKey::SetPath(HKEY hRoot, const CString& strPath) {
  std::lock_guard<std::mutex> guard(m_bindLock);
  m_hRoot = hRoot;
  m_strPath = strPath;
  m_bPathSet = true;
  HKEY old = m_hKey.exchange(Bind(hRoot, strPath));
  if (old) RegCloseKey(old);
}

HKEY CRegistryKey::OpenKey() const {
  HKEY h = m_hKey.load();
  if (h || !m_bPathSet.load()) return h;
  // The binding failed (a registry file that could not be used, say): try
  // it again, once at a time.
  std::lock_guard<std::mutex> guard(m_bindLock);
  h = m_hKey.load();
  if (h) return h;
  h = Bind(m_hRoot.load(), m_strPath);
  m_hKey.store(h);
  return h;
}

DWORD CRegistryKey::GetDWORD(LPCWSTR lpszName, DWORD dwDefault) const {
  HKEY h = OpenKey();
  if (!h) return dwDefault;
  BYTE buf[4] = {0, 0, 0, 0};
  DWORD cb = sizeof buf;
  if (RegQueryValueExW(h, lpszName, nullptr, nullptr, buf, &cb) != ERROR_SUCCESS) return dwDefault;
  return static_cast<DWORD>(buf[0]) | (static_cast<DWORD>(buf[1]) << 8) | (static_cast<DWORD>(buf[2]) << 16) |
         (static_cast<DWORD>(buf[3]) << 24);
}

BOOL CRegistryKey::GetBool(LPCWSTR lpszName, DWORD dwDefault) const {
  return GetDWORD(lpszName, dwDefault) == 1 ? TRUE : FALSE;
}

void CRegistryKey::SetDWORD(LPCWSTR lpszName, DWORD dwValue) {
  HKEY h = OpenKey();
  if (!h) return;
  BYTE buf[4] = {static_cast<BYTE>(dwValue), static_cast<BYTE>(dwValue >> 8), static_cast<BYTE>(dwValue >> 16),
                 static_cast<BYTE>(dwValue >> 24)};
  RegSetValueExW(h, lpszName, 0, REG_DWORD, buf, sizeof buf);
}

void CRegistryKey::SetBool(LPCWSTR lpszName, BOOL bValue) { SetDWORD(lpszName, static_cast<DWORD>(bValue)); }

void CRegistryKey::SetString(LPCWSTR lpszName, const CString& strValue) {
  HKEY h = OpenKey();
  if (!h) return;
  std::vector<BYTE> data;
  data.reserve(2 * (static_cast<size_t>(strValue.GetLength()) + 1));
  for (char16_t c : strValue.Str()) {
    data.push_back(static_cast<BYTE>(c & 0xFF));
    data.push_back(static_cast<BYTE>(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  RegSetValueExW(h, lpszName, 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
}

CRegistryKey& GetProductRegistryKey() {
  // Constructed on first use and never destroyed: its handle stays open for
  // the life of the process, and users on other threads may outlive the
  // destruction of ordinary statics at exit.
  static CRegistryKey& key = *new CRegistryKey;
  return key;
}
