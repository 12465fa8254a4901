#include "platform/AccountGroups.h"

#include "platform/win32/AccountGroupsWin32.h"

DWORD GetAccountGroups(const CString& strAccount, CStringArray& astrGroups) {
  astrGroups.clear();
  std::vector<std::u16string> groups;
  const DWORD dwError = win32::ListAccountGroups(strAccount, groups);
  if (dwError != 0) return dwError;
  for (std::u16string& s : groups) astrGroups.emplace_back(std::move(s));
  return 0;
}
