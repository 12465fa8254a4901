#include "platform/SocketSystem.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/SocketError.h"

namespace socket_system {

namespace {

sockaddr_in MakeAddress(std::uint32_t nAddress, std::uint16_t nPort) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = nAddress;
  sa.sin_port = nPort;
  return sa;
}

void SplitAddress(const sockaddr_in& sa, std::uint32_t* pAddress, std::uint16_t* pPort) {
  if (pAddress) *pAddress = sa.sin_addr.s_addr;
  if (pPort) *pPort = sa.sin_port;
}

}  // namespace

// BSD sockets need no set-up.
int Startup() { return 0; }

Handle CreateTcp() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int CreatePair(Handle handles[2]) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  handles[0] = fds[0];
  handles[1] = fds[1];
  return 0;
}

int Bind(Handle h, std::uint32_t nAddress, std::uint16_t nPort) {
  const int fd = static_cast<int>(h);
  sockaddr_in sa = MakeAddress(nAddress, nPort);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

int Listen(Handle h, int nBacklog) {
  const int fd = static_cast<int>(h);
  // Linux caps the backlog at net.core.somaxconn itself.
  if (nBacklog < 0) nBacklog = INT_MAX;
  return ::listen(fd, nBacklog);
}

Handle Accept(Handle h, std::uint32_t* pAddress, std::uint16_t* pPort) {
  const int fd = static_cast<int>(h);
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  socklen_t len = sizeof sa;
  int r;
  do {
    r = ::accept4(fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  if (r >= 0) SplitAddress(sa, pAddress, pPort);
  return r;
}

int Connect(Handle h, std::uint32_t nAddress, std::uint16_t nPort) {
  const int fd = static_cast<int>(h);
  sockaddr_in sa = MakeAddress(nAddress, nPort);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

long Receive(Handle h, void* pBuf, std::size_t nLen) {
  const int fd = static_cast<int>(h);
  ssize_t r;
  do {
    r = ::recv(fd, pBuf, nLen, 0);
  } while (r < 0 && errno == EINTR);
  return static_cast<long>(r);
}

long Peek(Handle h, void* pBuf, std::size_t nLen) {
  const int fd = static_cast<int>(h);
  ssize_t r;
  do {
    r = ::recv(fd, pBuf, nLen, MSG_PEEK);
  } while (r < 0 && errno == EINTR);
  return static_cast<long>(r);
}

long Send(Handle h, const void* pBuf, std::size_t nLen) {
  const int fd = static_cast<int>(h);
  ssize_t r;
  do {
    r = ::send(fd, pBuf, nLen, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  return static_cast<long>(r);
}

// Linux does for a listening socket what the header asks by itself.
int ShutdownSocket(Handle h, Shutdown how, bool /*bListening*/) {
  const int fd = static_cast<int>(h);
  int nHow = how == Shutdown::kReceive ? SHUT_RD : how == Shutdown::kSend ? SHUT_WR : SHUT_RDWR;
  return ::shutdown(fd, nHow);
}

// A close alone does not wake a thread blocked in poll on the socket; a
// shutdown does. A close interrupted by a signal has still released the
// descriptor.
int Close(Handle h, bool bListening) {
  const int fd = static_cast<int>(h);
  if (bListening) ::shutdown(fd, SHUT_RDWR);
  return ::close(fd) != 0 && errno != EINTR ? -1 : 0;
}

int LocalName(Handle h, std::uint32_t* pAddress, std::uint16_t* pPort) {
  const int fd = static_cast<int>(h);
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  socklen_t len = sizeof sa;
  int r = ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (r == 0) SplitAddress(sa, pAddress, pPort);
  return r;
}

int PeerName(Handle h, std::uint32_t* pAddress, std::uint16_t* pPort) {
  const int fd = static_cast<int>(h);
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  socklen_t len = sizeof sa;
  int r = ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (r == 0) SplitAddress(sa, pAddress, pPort);
  return r;
}

int SetOption(Handle h, Option option, std::uint32_t nValue) {
  const int fd = static_cast<int>(h);
  int flag = nValue ? 1 : 0;
  switch (option) {
    case Option::kReuseAddress: return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &flag, sizeof flag);
    case Option::kKeepAlive: return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &flag, sizeof flag);
    case Option::kNoDelay: return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof flag);
    case Option::kReceiveTimeout:
    case Option::kSendTimeout: {
      timeval tv;
      tv.tv_sec = static_cast<time_t>(nValue / 1000);
      tv.tv_usec = static_cast<suseconds_t>((nValue % 1000) * 1000);
      int name = option == Option::kReceiveTimeout ? SO_RCVTIMEO : SO_SNDTIMEO;
      return ::setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv);
    }
  }
  errno = EINVAL;
  return -1;
}

int SetNonBlocking(Handle h, bool bOn) {
  const int fd = static_cast<int>(h);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  flags = bOn ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags);
}

int PendingError(Handle h, int* pCode) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(static_cast<int>(h), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  *pCode = ErrnoToWsaError(err);
  return 0;
}

int Wait(WaitEntry* pEntries, std::size_t nCount, long nTimeoutMs) {
  std::vector<pollfd> fds(nCount);
  for (std::size_t i = 0; i < nCount; ++i) {
    fds[i].fd = static_cast<int>(pEntries[i].h);
    fds[i].events = static_cast<short>((pEntries[i].bRead ? POLLIN : 0) | (pEntries[i].bWrite ? POLLOUT : 0) |
                                       (pEntries[i].bExcept ? POLLPRI : 0));
    fds[i].revents = 0;
  }
  int timeout = nTimeoutMs < 0 ? -1 : nTimeoutMs > INT_MAX ? INT_MAX : static_cast<int>(nTimeoutMs);
  int r = ::poll(fds.data(), fds.size(), timeout);
  if (r < 0 && errno == EINTR) return 0;
  if (r <= 0) return r;
  int ready = 0;
  for (std::size_t i = 0; i < nCount; ++i) {
    WaitEntry& e = pEntries[i];
    short ev = fds[i].revents;
    // A socket shut down or closed under the wait reports hang-up or an
    // invalid descriptor; it counts as readable, so that the caller's next
    // call (accept, recv) reports what happened, as Winsock's select does.
    bool bGone = (ev & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    e.bReadReady = e.bRead && ((ev & POLLIN) || bGone);
    e.bWriteReady = e.bWrite && ((ev & POLLOUT) || (ev & (POLLERR | POLLHUP)));
    e.bExceptReady = e.bExcept && ((ev & POLLPRI) || (ev & POLLNVAL));
    if (e.bReadReady || e.bWriteReady || e.bExceptReady) ++ready;
  }
  return ready;
}

int ResolveHost(const char* pszHost, std::uint32_t* pnAddress) {
  in_addr dotted{};
  if (::inet_pton(AF_INET, pszHost, &dotted) == 1) {
    *pnAddress = dotted.s_addr;
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* pList = nullptr;
  const int rc = ::getaddrinfo(pszHost, nullptr, &hints, &pList);
  if (rc != 0 || !pList) return rc != 0 ? ResolverErrorToWsaError(rc) : WSAHOST_NOT_FOUND;
  sockaddr_in sin{};
  std::memcpy(&sin, pList->ai_addr, sizeof sin);
  ::freeaddrinfo(pList);
  *pnAddress = sin.sin_addr.s_addr;
  return 0;
}

// A non-blocking connect under way is EINPROGRESS here; Winsock reports it
// as "would block". Everything else maps one to one.
int LastError() { return errno == EINPROGRESS ? WSAEWOULDBLOCK : ErrnoToWsaError(errno); }

std::uint16_t HostToNet16(std::uint16_t n) { return htons(n); }
std::uint32_t HostToNet32(std::uint32_t n) { return htonl(n); }

}  // namespace socket_system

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

