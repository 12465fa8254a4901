// The directory's groups of an account, in neutral types (see Win32.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace win32 {

// The global groups, then the local groups (indirect memberships
// included) of the account on this machine. 0 or the system's code.
std::uint32_t ListAccountGroups(const char16_t* pszAccount, std::vector<std::u16string>& groups);

}  // namespace win32
