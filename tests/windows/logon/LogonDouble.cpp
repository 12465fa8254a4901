// A stand-in of the system's logon for the tests of the logon helper, linked
// into a helper program of the tests in place of LogonUserExW. The account's
// name says what the domain answers with its right password "Right-0ld"; a
// wrong password gets ERROR_LOGON_FAILURE, except that a locked-out account
// is refused whatever its password, as a domain controller does. Domain
// "NODC" has no controller, "NOSUCH" is no domain.
#include <string>

#include "platform/win32/Win32.h"

namespace win32 {

std::uint32_t NetworkLogon(const char16_t* pszDomain, const char16_t* pszUser, const char16_t* pszPassword) {
  const std::u16string domain = pszDomain ? pszDomain : u"", user = pszUser, password = pszPassword;
  if (domain == u"NODC") return 1311;
  if (domain == u"NOSUCH") return 1355;
  if (user == u"locked-out") return 1909;
  if (password != u"Right-0ld") return 1326;
  struct {
    const char16_t* user;
    std::uint32_t error;
  } const answers[] = {
      {u"must-change", 1907},  {u"password-expired", 1330}, {u"account-expired", 1793},
      {u"disabled", 1331},     {u"restricted", 1327},       {u"logon-hours", 1328},
      {u"workstation", 1329},  {u"not-granted", 1385},      {u"not-shown", kLogonNotShownError},
  };
  for (const auto& a : answers) {
    if (user == a.user) return a.error;
  }
  return 0;
}

}  // namespace win32
