#include "platform/Resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/SocketError.h"

int ResolverErrorToWsaError(int eai) {
  switch (eai) {
    case 0:
      return 0;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return WSANO_DATA;
#endif
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    case EAI_SERVICE:
      return WSATYPE_NOT_FOUND;
    case EAI_MEMORY:
      return WSA_NOT_ENOUGH_MEMORY;
    case EAI_BADFLAGS:
      return WSAEINVAL;
    case EAI_SYSTEM:
      return ErrnoToWsaError(errno);
    default:
      return WSANO_RECOVERY;
  }
}

BOOL ResolveIPv4(const char* pszHost, std::uint32_t& nAddress, int& nError) {
  in_addr dotted{};
  if (::inet_pton(AF_INET, pszHost, &dotted) == 1) {
    nAddress = dotted.s_addr;
    return TRUE;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* pList = nullptr;
  const int rc = ::getaddrinfo(pszHost, nullptr, &hints, &pList);
  if (rc != 0 || !pList) {
    nError = rc != 0 ? ResolverErrorToWsaError(rc) : WSAHOST_NOT_FOUND;
    WSASetLastError(nError);
    return FALSE;
  }
  sockaddr_in sin{};
  std::memcpy(&sin, pList->ai_addr, sizeof sin);
  ::freeaddrinfo(pList);
  nAddress = sin.sin_addr.s_addr;
  return TRUE;
}
