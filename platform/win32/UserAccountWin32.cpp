#include <windows.h>

#include <lm.h>

#include <algorithm>
#include <vector>

#include "platform/win32/UserAccountWin32.h"

namespace {

LPCWSTR Wide(const char16_t* psz) { return reinterpret_cast<LPCWSTR>(psz); }

}  // namespace

namespace win32 {

std::uint32_t SetUserPassword(const char16_t* pszAccount, const char16_t* pszNew, const char16_t* pszOld) {
  if (pszOld) {
    return ::NetUserChangePassword(nullptr, Wide(pszAccount), Wide(pszOld), Wide(pszNew));
  }
  USER_INFO_1003 info{};
  info.usri1003_password = const_cast<LPWSTR>(Wide(pszNew));
  DWORD dwParameter = 0;
  return ::NetUserSetInfo(nullptr, Wide(pszAccount), 1003, reinterpret_cast<LPBYTE>(&info), &dwParameter);
}

std::u16string SystemMessage(std::uint32_t nCode) {
  LPWSTR pText = nullptr;
  const DWORD dwIgnore = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = ::FormatMessageW(dwIgnore | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, nCode, 0,
                             reinterpret_cast<LPWSTR>(&pText), 0, nullptr);
  if (n == 0 && nCode >= NERR_BASE && nCode <= MAX_NERR) {
    HMODULE hNetMsg = ::LoadLibraryExW(L"netmsg.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (hNetMsg) {
      n = ::FormatMessageW(dwIgnore | FORMAT_MESSAGE_FROM_HMODULE, hNetMsg, nCode, 0,
                           reinterpret_cast<LPWSTR>(&pText), 0, nullptr);
      ::FreeLibrary(hNetMsg);
    }
  }
  std::u16string strText;
  if (n != 0 && pText) strText.assign(reinterpret_cast<const char16_t*>(pText), n);
  if (pText) ::LocalFree(pText);
  return strText;
}

std::uint32_t IsAccountRid500(const char16_t* pszAccount, bool* pbRid500) {
  *pbRid500 = false;
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD cbSid = static_cast<DWORD>(sid.size());
  std::vector<WCHAR> domain(256);
  DWORD cchDomain = static_cast<DWORD>(domain.size());
  SID_NAME_USE use = SidTypeUnknown;
  if (!::LookupAccountNameW(nullptr, Wide(pszAccount), sid.data(), &cbSid, domain.data(), &cchDomain, &use))
    return ::GetLastError();
  PSID pSid = sid.data();
  if (!::IsValidSid(pSid)) return ERROR_INVALID_SID;
  const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  const SID_IDENTIFIER_AUTHORITY* pAuthority = ::GetSidIdentifierAuthority(pSid);
  const UCHAR nSub = *::GetSidSubAuthorityCount(pSid);
  *pbRid500 = std::equal(nt.Value, nt.Value + 6, pAuthority->Value) && nSub >= 2 &&
              *::GetSidSubAuthority(pSid, 0) == SECURITY_NT_NON_UNIQUE &&
              *::GetSidSubAuthority(pSid, nSub - 1) == DOMAIN_USER_RID_ADMIN;
  return 0;
}

}  // namespace win32
