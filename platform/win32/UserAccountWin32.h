// The account calls of platform/UserAccount.h in neutral types (see
// Win32.h): netapi32 and the system's message tables.
#pragma once

#include <cstdint>
#include <string>

namespace win32 {

// NetUserChangePassword when pszOld is given, else NetUserSetInfo level
// 1003, on this computer. 0 or the code.
std::uint32_t SetUserPassword(const char16_t* pszAccount, const char16_t* pszNew, const char16_t* pszOld);
// FormatMessageW from the system, or from netmsg.dll for the network
// management codes; empty when neither has a text.
std::u16string SystemMessage(std::uint32_t nCode);
// Whether the account's SID is S-1-5-21-...-500. 0 or the look-up's code.
std::uint32_t IsAccountRid500(const char16_t* pszAccount, bool* pbRid500);

}  // namespace win32
