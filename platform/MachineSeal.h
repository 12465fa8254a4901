// Sealing a secret to this machine, for a hand-over between two processes of
// the machine's own account that must survive a restart of either: the
// password filter inside the security authority and the client service.
//
// On Windows this is the data protection API in its machine scope
// (CryptProtectData with CRYPTPROTECT_LOCAL_MACHINE): any process of this
// machine may unseal what another sealed, no process of another machine can,
// and no key is kept by the program. The folder the sealed data are kept in
// must therefore still be private to the account (an owner-only list).
//
// There is no counterpart on Linux, whose clients hand their changes over
// through the client queue: both calls fail there with
// ERROR_NOT_SUPPORTED.
//
// Thread safety: both calls may be made from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "platform/Types.h"

// Seals the n bytes at p into strSealed. 0, or the Windows error code.
DWORD SealForMachine(const void* p, size_t n, std::string& strSealed);

// Unseals what SealForMachine made. 0 with the secret in strPlain, which the
// caller wipes when done with it; else the Windows error code (ERROR_INVALID_DATA
// for data that were damaged or sealed elsewhere) and strPlain empty.
DWORD UnsealForMachine(const std::string& strSealed, std::string& strPlain);
