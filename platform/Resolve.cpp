#include "platform/Resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/SocketError.h"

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
