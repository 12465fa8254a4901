// What the Windows TLS engine (TlsWin32.cpp) lets its tests change: the
// security library's function table it calls, so that a test can play
// Schannel's part where the system's cannot (Wine's has no server side).
// Internal to platform/win32/ and its tests.
#pragma once

#define SECURITY_WIN32
#include <windows.h>
// windows.h first: security.h needs its types.
#include <security.h>

namespace tls_system {

// From now on the engine calls pTable's functions; nullptr: the system's
// again. Only while no context or engine is in use.
void UseSecurityTableForTests(PSecurityFunctionTableW pTable);

}  // namespace tls_system
