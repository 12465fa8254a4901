// The work of the password filter's three entries (the security authority's
// notification package), in neutral types: the Windows side of the DLL
// (tools/filter/) takes the system's UNICODE_STRING arguments apart and
// calls these.
//
// They run inside the security authority, where a crash restarts the
// domain controller. So none of them lets an exception out, none waits
// longer than its deadline, and a failure of its own accepts the password
// and is logged: the filter never stands between a user and a password
// change because of a fault of its own.
//
// Texts are UTF-16 code units with their lengths (the system's strings carry
// no terminating zero). The password's storage is the caller's; every copy
// made here is wiped before it is freed.
//
// Thread safety: the system calls the entries from any thread, several at
// once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace filter {

// InitializeChangeNotify: true (the package stays loaded), after a line in
// the client's log.
bool Initialize() noexcept;

// PasswordFilter: true to accept the new password. With "validate" 1 the
// controllers check it (a new-password validation) within the
// "validate-timeout", and their answer decides; no answer decides as
// "unanswered" says. Every other case accepts.
bool CheckPassword(const char16_t* pAccount, std::size_t nAccount, const char16_t* pFullName, std::size_t nFullName,
                   const char16_t* pPassword, std::size_t nPassword, bool bSet) noexcept;

// PasswordChangeNotify: hands the change to the client service through the
// spool (filter/ChangeSpool.h) and returns; always 0 (success).
std::uint32_t NotifyChange(const char16_t* pUser, std::size_t nUser, std::uint32_t nRid, const char16_t* pPassword,
                           std::size_t nPassword) noexcept;

}  // namespace filter
