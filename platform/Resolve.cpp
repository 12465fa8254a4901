// Host names through the socket layer's resolver, on both sides.
#include "platform/Resolve.h"

#include "platform/SocketError.h"
#include "platform/SocketSystem.h"

BOOL ResolveIPv4(const char* pszHost, std::uint32_t& nAddress, int& nError) {
  nError = socket_system::ResolveHost(pszHost, &nAddress);
  if (nError == 0) return TRUE;
  WSASetLastError(nError);
  return FALSE;
}
