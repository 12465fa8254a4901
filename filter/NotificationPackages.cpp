#include "filter/NotificationPackages.h"

#include <algorithm>
#include <vector>

#include "filter/ClientKey.h"
#include "platform/Error.h"
#include "platform/Registry.h"

namespace {

LONG OpenLsaKey(REGSAM access, CRegHandle& key) {
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, kLsaKeyPath, 0, access, key.Receive());
}

// The list's strings as they stand. A value of another type than
// REG_MULTI_SZ is not ours to rewrite: ERROR_INVALID_DATA.
LONG ReadList(HKEY hKey, CStringArray& astr, bool& bPresent) {
  astr.clear();
  bPresent = false;
  DWORD dwType = 0, cb = 0;
  LONG nResult = RegQueryValueExW(hKey, kNotificationPackagesValue, nullptr, &dwType, nullptr, &cb);
  if (nResult == ERROR_FILE_NOT_FOUND) return 0;
  if (nResult != 0) return nResult;
  if (dwType != REG_MULTI_SZ) return ERROR_INVALID_DATA;
  std::vector<BYTE> data(cb + 4, 0);
  cb = static_cast<DWORD>(data.size());
  nResult = RegQueryValueExW(hKey, kNotificationPackagesValue, nullptr, &dwType, data.data(), &cb);
  if (nResult != 0) return nResult;
  astr = ParseMultiString(data.data(), cb);
  bPresent = true;
  return 0;
}

LONG WriteList(HKEY hKey, const CStringArray& astr) {
  const std::vector<BYTE> data = MakeMultiString(astr);
  return RegSetValueExW(hKey, kNotificationPackagesValue, 0, REG_MULTI_SZ, data.data(),
                        static_cast<DWORD>(data.size()));
}

bool SameName(const CString& a, const CString& b) { return a.CompareNoCase(b) == 0; }

}  // namespace

LONG ReadNotificationPackages(CStringArray& astrPackages) {
  CRegHandle key;
  if (const LONG nResult = OpenLsaKey(KEY_QUERY_VALUE, key)) return nResult;
  bool bPresent = false;
  return ReadList(key.Get(), astrPackages, bPresent);
}

LONG AddNotificationPackage(const CString& strName, bool* pbChanged) {
  *pbChanged = false;
  CRegHandle key;
  if (const LONG nResult = OpenLsaKey(KEY_QUERY_VALUE | KEY_SET_VALUE, key)) return nResult;
  CStringArray astr;
  bool bPresent = false;
  if (const LONG nResult = ReadList(key.Get(), astr, bPresent)) return nResult;
  if (std::any_of(astr.begin(), astr.end(), [&](const CString& s) { return SameName(s, strName); })) return 0;
  astr.push_back(strName);
  const LONG nResult = WriteList(key.Get(), astr);
  *pbChanged = nResult == 0;
  return nResult;
}

LONG RemoveNotificationPackage(const CString& strName, bool* pbChanged) {
  *pbChanged = false;
  CRegHandle key;
  if (const LONG nResult = OpenLsaKey(KEY_QUERY_VALUE | KEY_SET_VALUE, key)) return nResult;
  CStringArray astr;
  bool bPresent = false;
  if (const LONG nResult = ReadList(key.Get(), astr, bPresent)) return nResult;
  const auto end = std::remove_if(astr.begin(), astr.end(), [&](const CString& s) { return SameName(s, strName); });
  if (end == astr.end()) return 0;
  astr.erase(end, astr.end());
  const LONG nResult = WriteList(key.Get(), astr);
  *pbChanged = nResult == 0;
  return nResult;
}
