// Host name resolution for outgoing connections (IPv4).
#pragma once

#include <cstdint>

#include "platform/Types.h"

// The first IPv4 address of the host (network byte order): a dotted address
// as it stands, else the resolver's (getaddrinfo, safe on any thread). FALSE
// with the Windows Sockets code of the failure (WSAHOST_NOT_FOUND,
// WSATRY_AGAIN, ...) in nError, which is also the calling thread's last
// socket error.
BOOL ResolveIPv4(const char* pszHost, std::uint32_t& nAddress, int& nError);
