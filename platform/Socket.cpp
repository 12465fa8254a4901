#include "platform/Socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/SocketPosix.h"

namespace {

// Every failure passes through here: errno becomes the WSA code once.
int Fail() {
  WSASetLastError(static_cast<int>(ErrnoToWsaError(errno)));
  return SOCKET_ERROR;
}

int FailWith(int nCode) {
  WSASetLastError(nCode);
  return SOCKET_ERROR;
}

// A call on an empty handle fails as Winsock fails it for a closed socket.
bool CheckHandle(const SOCKET& s) {
  if (s.IsValid()) return true;
  FailWith(WSAENOTSOCK);
  return false;
}

bool ReadAddress(const SOCKADDR* pName, int nNameLen, std::uint32_t* pAddress, std::uint16_t* pPort) {
  if (!pName || nNameLen < static_cast<int>(sizeof(SOCKADDR_IN))) {
    FailWith(WSAEFAULT);
    return false;
  }
  SOCKADDR_IN sin;
  std::memcpy(&sin, pName, sizeof sin);
  if (sin.sin_family != AF_INET) {
    FailWith(WSAEAFNOSUPPORT);
    return false;
  }
  *pAddress = sin.sin_addr.S_un.S_addr;
  *pPort = sin.sin_port;
  return true;
}

// Fills a caller's address record, as much of it as its length allows.
void WriteAddress(SOCKADDR* pAddr, int* pAddrLen, std::uint32_t nAddress, std::uint16_t nPort) {
  if (!pAddr || !pAddrLen || *pAddrLen <= 0) return;
  SOCKADDR_IN sin;
  std::memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_port = nPort;
  sin.sin_addr.S_un.S_addr = nAddress;
  std::size_t n = *pAddrLen < static_cast<int>(sizeof sin) ? static_cast<std::size_t>(*pAddrLen) : sizeof sin;
  std::memcpy(pAddr, &sin, n);
  *pAddrLen = static_cast<int>(sizeof sin);
}

}  // namespace

SOCKET::SOCKET(SOCKET&& other) noexcept
    : m_fd(other.m_fd.exchange(-1)), m_listening(other.m_listening.exchange(false)) {}

SOCKET& SOCKET::operator=(SOCKET&& other) noexcept {
  if (this != &other) {
    Close();
    m_listening.store(other.m_listening.exchange(false));
    m_fd.store(other.m_fd.exchange(-1), std::memory_order_release);
  }
  return *this;
}

SOCKET& SOCKET::operator=(InvalidSocketTag) {
  Close();
  return *this;
}

SOCKET::~SOCKET() { Close(); }

int SOCKET::Release() {
  m_listening.store(false);
  return m_fd.exchange(-1);
}

int SOCKET::Close() {
  int fd = m_fd.exchange(-1);
  if (fd < 0) return 0;
  if (m_listening.exchange(false)) posix_socket::ShutdownSocket(fd, posix_socket::Shutdown::kBoth);
  if (posix_socket::Close(fd) != 0 && errno != EINTR) return Fail();
  return 0;
}

WORD htons(WORD w) { return posix_socket::HostToNet16(w); }
WORD ntohs(WORD w) { return posix_socket::HostToNet16(w); }
DWORD htonl(DWORD dw) { return posix_socket::HostToNet32(dw); }
DWORD ntohl(DWORD dw) { return posix_socket::HostToNet32(dw); }

int WSAStartup(WORD wVersionRequested, WSADATA* pData) {
  if (!pData) return WSAEFAULT;
  std::memset(pData, 0, sizeof *pData);
  pData->wVersion = wVersionRequested;
  pData->wHighVersion = MAKEWORD(2, 2);
  std::snprintf(pData->szDescription, sizeof pData->szDescription, "%s", "BSD sockets");
  std::snprintf(pData->szSystemStatus, sizeof pData->szSystemStatus, "%s", "Running");
  return 0;
}

int WSACleanup() { return 0; }

SOCKET socket(int af, int type, int protocol) {
  if (af != AF_INET) {
    FailWith(WSAEAFNOSUPPORT);
    return SOCKET();
  }
  if (type != SOCK_STREAM) {
    FailWith(WSAESOCKTNOSUPPORT);
    return SOCKET();
  }
  if (protocol != 0 && protocol != IPPROTO_TCP) {
    FailWith(WSAEPROTONOSUPPORT);
    return SOCKET();
  }
  int fd = posix_socket::CreateTcp();
  if (fd < 0) {
    Fail();
    return SOCKET();
  }
  return SOCKET(fd);
}

int CreateSocketPair(SOCKET& first, SOCKET& second) {
  int fds[2];
  if (posix_socket::CreatePair(fds) != 0) return Fail();
  first = SOCKET(fds[0]);
  second = SOCKET(fds[1]);
  return 0;
}

int bind(const SOCKET& s, const SOCKADDR* pName, int nNameLen) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  std::uint32_t a;
  std::uint16_t p;
  if (!ReadAddress(pName, nNameLen, &a, &p)) return SOCKET_ERROR;
  return posix_socket::Bind(s.Handle(), a, p) == 0 ? 0 : Fail();
}

int listen(const SOCKET& s, int nBacklog) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  if (posix_socket::Listen(s.Handle(), nBacklog == SOMAXCONN ? -1 : nBacklog) != 0) return Fail();
  const_cast<SOCKET&>(s).MarkListening();
  return 0;
}

SOCKET accept(const SOCKET& s, SOCKADDR* pAddr, int* pAddrLen) {
  if (!CheckHandle(s)) return SOCKET();
  std::uint32_t a = 0;
  std::uint16_t p = 0;
  int fd = posix_socket::Accept(s.Handle(), &a, &p);
  if (fd < 0) {
    // A listening socket shut down under accept reports EINVAL on Linux;
    // Winsock reports the closed socket.
    if (errno == EINVAL || errno == EBADF) FailWith(s.IsValid() ? WSAEINVAL : WSAENOTSOCK);
    else Fail();
    return SOCKET();
  }
  WriteAddress(pAddr, pAddrLen, a, p);
  return SOCKET(fd);
}

int connect(const SOCKET& s, const SOCKADDR* pName, int nNameLen) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  std::uint32_t a;
  std::uint16_t p;
  if (!ReadAddress(pName, nNameLen, &a, &p)) return SOCKET_ERROR;
  if (posix_socket::Connect(s.Handle(), a, p) == 0) return 0;
  // Winsock reports a non-blocking connect under way as "would block".
  if (errno == EINPROGRESS) return FailWith(WSAEWOULDBLOCK);
  return Fail();
}

int recv(const SOCKET& s, char* pBuf, int nLen, int nFlags) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  if (nLen < 0 || (!pBuf && nLen > 0)) return FailWith(WSAEFAULT);
  if (nFlags != 0 && nFlags != MSG_PEEK) return FailWith(WSAEOPNOTSUPP);
  long r = nFlags == MSG_PEEK ? posix_socket::Peek(s.Handle(), pBuf, static_cast<std::size_t>(nLen))
                              : posix_socket::Receive(s.Handle(), pBuf, static_cast<std::size_t>(nLen));
  return r < 0 ? Fail() : static_cast<int>(r);
}

int send(const SOCKET& s, const char* pBuf, int nLen, int /*nFlags*/) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  if (nLen < 0 || (!pBuf && nLen > 0)) return FailWith(WSAEFAULT);
  long r = posix_socket::Send(s.Handle(), pBuf, static_cast<std::size_t>(nLen));
  if (r < 0) {
    // A peer that has gone away: Winsock says the connection was reset.
    if (errno == EPIPE) return FailWith(WSAECONNRESET);
    return Fail();
  }
  return static_cast<int>(r);
}

int shutdown(const SOCKET& s, int nHow) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  posix_socket::Shutdown how = nHow == SD_RECEIVE ? posix_socket::Shutdown::kReceive
                               : nHow == SD_SEND  ? posix_socket::Shutdown::kSend
                                                  : posix_socket::Shutdown::kBoth;
  if (nHow < SD_RECEIVE || nHow > SD_BOTH) return FailWith(WSAEINVAL);
  return posix_socket::ShutdownSocket(s.Handle(), how) == 0 ? 0 : Fail();
}

int closesocket(SOCKET& s) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  return s.Close();
}

int getsockname(const SOCKET& s, SOCKADDR* pName, int* pNameLen) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  if (!pName || !pNameLen || *pNameLen < static_cast<int>(sizeof(SOCKADDR_IN))) return FailWith(WSAEFAULT);
  std::uint32_t a;
  std::uint16_t p;
  if (posix_socket::LocalName(s.Handle(), &a, &p) != 0) return Fail();
  WriteAddress(pName, pNameLen, a, p);
  return 0;
}

int getpeername(const SOCKET& s, SOCKADDR* pName, int* pNameLen) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  if (!pName || !pNameLen || *pNameLen < static_cast<int>(sizeof(SOCKADDR_IN))) return FailWith(WSAEFAULT);
  std::uint32_t a;
  std::uint16_t p;
  if (posix_socket::PeerName(s.Handle(), &a, &p) != 0) return Fail();
  WriteAddress(pName, pNameLen, a, p);
  return 0;
}

int setsockopt(const SOCKET& s, int nLevel, int nOptName, const char* pOptVal, int nOptLen) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  if (!pOptVal || nOptLen < static_cast<int>(sizeof(DWORD))) return FailWith(WSAEFAULT);
  DWORD value;
  std::memcpy(&value, pOptVal, sizeof value);
  posix_socket::Option option;
  if (nLevel == SOL_SOCKET && nOptName == SO_REUSEADDR) option = posix_socket::Option::kReuseAddress;
  else if (nLevel == SOL_SOCKET && nOptName == SO_KEEPALIVE) option = posix_socket::Option::kKeepAlive;
  else if (nLevel == SOL_SOCKET && nOptName == SO_RCVTIMEO) option = posix_socket::Option::kReceiveTimeout;
  else if (nLevel == SOL_SOCKET && nOptName == SO_SNDTIMEO) option = posix_socket::Option::kSendTimeout;
  else if (nLevel == IPPROTO_TCP && nOptName == TCP_NODELAY) option = posix_socket::Option::kNoDelay;
  else return FailWith(WSAENOPROTOOPT);
  return posix_socket::SetOption(s.Handle(), option, value) == 0 ? 0 : Fail();
}

int getsockopt(const SOCKET& s, int nLevel, int nOptName, char* pOptVal, int* pOptLen) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  if (!pOptVal || !pOptLen || *pOptLen < static_cast<int>(sizeof(int))) return FailWith(WSAEFAULT);
  if (nLevel != SOL_SOCKET || nOptName != SO_ERROR) return FailWith(WSAENOPROTOOPT);
  int err = 0;
  if (posix_socket::PendingError(s.Handle(), &err) != 0) return Fail();
  int code = ErrnoToWsaError(err);
  std::memcpy(pOptVal, &code, sizeof code);
  *pOptLen = static_cast<int>(sizeof code);
  return 0;
}

int ioctlsocket(const SOCKET& s, long nCmd, unsigned long* pArg) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  if (!pArg) return FailWith(WSAEFAULT);
  if (nCmd != FIONBIO) return FailWith(WSAEINVAL);
  return posix_socket::SetNonBlocking(s.Handle(), *pArg != 0) == 0 ? 0 : Fail();
}

void CSocketSet::Set(const SOCKET& s) {
  int fd = s.Handle();
  for (int f : m_fds) {
    if (f == fd) return;
  }
  m_fds.push_back(fd);
}

bool CSocketSet::IsSet(const SOCKET& s) const {
  int fd = s.Handle();
  for (int f : m_ready) {
    if (f == fd) return true;
  }
  return false;
}

int select(int /*nfds*/, CSocketSet* pRead, CSocketSet* pWrite, CSocketSet* pExcept, const TIMEVAL* pTimeout) {
  std::vector<posix_socket::WaitEntry> entries;
  auto add = [&entries](CSocketSet* pSet, int kind) {
    if (!pSet) return;
    for (int fd : pSet->m_fds) {
      posix_socket::WaitEntry* pEntry = nullptr;
      for (auto& e : entries) {
        if (e.fd == fd) pEntry = &e;
      }
      if (!pEntry) {
        entries.push_back(posix_socket::WaitEntry{fd, false, false, false, false, false, false});
        pEntry = &entries.back();
      }
      if (kind == 0) pEntry->bRead = true;
      else if (kind == 1) pEntry->bWrite = true;
      else pEntry->bExcept = true;
    }
  };
  add(pRead, 0);
  add(pWrite, 1);
  add(pExcept, 2);
  if (entries.empty()) return FailWith(WSAEINVAL);
  long timeout = -1;
  if (pTimeout) {
    if (pTimeout->tv_sec < 0 || pTimeout->tv_usec < 0) return FailWith(WSAEINVAL);
    timeout = pTimeout->tv_sec * 1000 + (pTimeout->tv_usec + 999) / 1000;
  }
  // An emptied handle (closed before the wait began) counts as ready at
  // once: the caller's next call on it fails and tells the story.
  bool bClosed = false;
  for (const auto& e : entries) bClosed = bClosed || e.fd < 0;
  int r = bClosed ? 0 : posix_socket::Wait(entries.data(), entries.size(), timeout);
  if (r < 0) return errno == EINTR ? 0 : Fail();
  int count = 0;
  auto collect = [&entries, &count](CSocketSet* pSet, int kind) {
    if (!pSet) return;
    pSet->m_ready.clear();
    for (const auto& e : entries) {
      bool bInSet = false;
      for (int fd : pSet->m_fds) bInSet = bInSet || fd == e.fd;
      if (!bInSet) continue;
      bool bReady = e.fd < 0 || (kind == 0 ? e.bReadReady : kind == 1 ? e.bWriteReady : e.bExceptReady);
      if (bReady) {
        pSet->m_ready.push_back(e.fd);
        ++count;
      }
    }
  };
  collect(pRead, 0);
  collect(pWrite, 1);
  collect(pExcept, 2);
  return count;
}

DWORD inet_addr(const char* pszText) {
  if (!pszText) return INADDR_NONE;
  unsigned parts[4];
  int n = 0;
  const char* p = pszText;
  while (n < 4) {
    if (*p < '0' || *p > '9') return INADDR_NONE;
    unsigned v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<unsigned>(*p - '0');
      if (++digits > 3 || v > 255) return INADDR_NONE;
      ++p;
    }
    parts[n++] = v;
    if (n < 4) {
      if (*p != '.') return INADDR_NONE;
      ++p;
    }
  }
  if (*p != '\0') return INADDR_NONE;
  return htonl((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]);
}

const char* inet_ntoa(IN_ADDR addr) {
  thread_local char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", addr.S_un.S_un_b.s_b1, addr.S_un.S_un_b.s_b2, addr.S_un.S_un_b.s_b3,
                addr.S_un.S_un_b.s_b4);
  return buf;
}
