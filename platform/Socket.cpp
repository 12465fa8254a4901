// The part of Windows Sockets common to both sides of the platform: handle
// ownership, argument checks, socket sets and address texts. The calls of
// the system are in socket_system (platform/SocketSystem.h).
#include "platform/Socket.h"

#include <cstdio>
#include <cstring>

namespace {

// Every failure of the system's calls passes through here, right after the
// call: its Windows Sockets code becomes the thread's last socket error.
int Fail() {
  WSASetLastError(socket_system::LastError());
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
    : m_fd(other.m_fd.exchange(socket_system::kInvalid)), m_listening(other.m_listening.exchange(false)) {}

SOCKET& SOCKET::operator=(SOCKET&& other) noexcept {
  if (this != &other) {
    Close();
    m_listening.store(other.m_listening.exchange(false));
    m_fd.store(other.m_fd.exchange(socket_system::kInvalid), std::memory_order_release);
  }
  return *this;
}

SOCKET& SOCKET::operator=(InvalidSocketTag) {
  Close();
  return *this;
}

SOCKET::~SOCKET() { Close(); }

socket_system::Handle SOCKET::Release() {
  m_listening.store(false);
  return m_fd.exchange(socket_system::kInvalid);
}

int SOCKET::Close() {
  socket_system::Handle h = m_fd.exchange(socket_system::kInvalid);
  if (h < 0) return 0;
  if (socket_system::Close(h, m_listening.exchange(false)) != 0) return Fail();
  return 0;
}

WORD htons(WORD w) { return socket_system::HostToNet16(w); }
WORD ntohs(WORD w) { return socket_system::HostToNet16(w); }
DWORD htonl(DWORD dw) { return socket_system::HostToNet32(dw); }
DWORD ntohl(DWORD dw) { return socket_system::HostToNet32(dw); }

int WSAStartup(WORD wVersionRequested, WSADATA* pData) {
  if (!pData) return WSAEFAULT;
  if (int nCode = socket_system::Startup()) return nCode;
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
  socket_system::Handle h = socket_system::CreateTcp();
  if (h < 0) {
    Fail();
    return SOCKET();
  }
  return SOCKET(h);
}

int CreateSocketPair(SOCKET& first, SOCKET& second) {
  socket_system::Handle handles[2];
  if (socket_system::CreatePair(handles) != 0) return Fail();
  first = SOCKET(handles[0]);
  second = SOCKET(handles[1]);
  return 0;
}

int bind(const SOCKET& s, const SOCKADDR* pName, int nNameLen) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  std::uint32_t a;
  std::uint16_t p;
  if (!ReadAddress(pName, nNameLen, &a, &p)) return SOCKET_ERROR;
  return socket_system::Bind(s.Handle(), a, p) == 0 ? 0 : Fail();
}

int listen(const SOCKET& s, int nBacklog) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  if (socket_system::Listen(s.Handle(), nBacklog == SOMAXCONN ? -1 : nBacklog) != 0) return Fail();
  const_cast<SOCKET&>(s).MarkListening();
  return 0;
}

SOCKET accept(const SOCKET& s, SOCKADDR* pAddr, int* pAddrLen) {
  if (!CheckHandle(s)) return SOCKET();
  std::uint32_t a = 0;
  std::uint16_t p = 0;
  socket_system::Handle h = socket_system::Accept(s.Handle(), &a, &p);
  if (h < 0) {
    // A listening socket shut down under accept reports an invalid argument
    // on Linux; Winsock reports the closed socket.
    const int nCode = socket_system::LastError();
    if (nCode == WSAEINVAL || nCode == WSAENOTSOCK) FailWith(s.IsValid() ? WSAEINVAL : WSAENOTSOCK);
    else FailWith(nCode);
    return SOCKET();
  }
  WriteAddress(pAddr, pAddrLen, a, p);
  return SOCKET(h);
}

int connect(const SOCKET& s, const SOCKADDR* pName, int nNameLen) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  std::uint32_t a;
  std::uint16_t p;
  if (!ReadAddress(pName, nNameLen, &a, &p)) return SOCKET_ERROR;
  return socket_system::Connect(s.Handle(), a, p) == 0 ? 0 : Fail();
}

int recv(const SOCKET& s, char* pBuf, int nLen, int nFlags) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  if (nLen < 0 || (!pBuf && nLen > 0)) return FailWith(WSAEFAULT);
  if (nFlags != 0 && nFlags != MSG_PEEK) return FailWith(WSAEOPNOTSUPP);
  long r = nFlags == MSG_PEEK ? socket_system::Peek(s.Handle(), pBuf, static_cast<std::size_t>(nLen))
                              : socket_system::Receive(s.Handle(), pBuf, static_cast<std::size_t>(nLen));
  return r < 0 ? Fail() : static_cast<int>(r);
}

int send(const SOCKET& s, const char* pBuf, int nLen, int /*nFlags*/) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  if (nLen < 0 || (!pBuf && nLen > 0)) return FailWith(WSAEFAULT);
  long r = socket_system::Send(s.Handle(), pBuf, static_cast<std::size_t>(nLen));
  return r < 0 ? Fail() : static_cast<int>(r);
}

int shutdown(const SOCKET& s, int nHow) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  socket_system::Shutdown how = nHow == SD_RECEIVE ? socket_system::Shutdown::kReceive
                               : nHow == SD_SEND  ? socket_system::Shutdown::kSend
                                                  : socket_system::Shutdown::kBoth;
  if (nHow < SD_RECEIVE || nHow > SD_BOTH) return FailWith(WSAEINVAL);
  return socket_system::ShutdownSocket(s.Handle(), how, s.IsListening()) == 0 ? 0 : Fail();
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
  if (socket_system::LocalName(s.Handle(), &a, &p) != 0) return Fail();
  WriteAddress(pName, pNameLen, a, p);
  return 0;
}

int getpeername(const SOCKET& s, SOCKADDR* pName, int* pNameLen) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  if (!pName || !pNameLen || *pNameLen < static_cast<int>(sizeof(SOCKADDR_IN))) return FailWith(WSAEFAULT);
  std::uint32_t a;
  std::uint16_t p;
  if (socket_system::PeerName(s.Handle(), &a, &p) != 0) return Fail();
  WriteAddress(pName, pNameLen, a, p);
  return 0;
}

int setsockopt(const SOCKET& s, int nLevel, int nOptName, const char* pOptVal, int nOptLen) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  if (!pOptVal || nOptLen < static_cast<int>(sizeof(DWORD))) return FailWith(WSAEFAULT);
  DWORD value;
  std::memcpy(&value, pOptVal, sizeof value);
  socket_system::Option option;
  if (nLevel == SOL_SOCKET && nOptName == SO_REUSEADDR) option = socket_system::Option::kReuseAddress;
  else if (nLevel == SOL_SOCKET && nOptName == SO_KEEPALIVE) option = socket_system::Option::kKeepAlive;
  else if (nLevel == SOL_SOCKET && nOptName == SO_RCVTIMEO) option = socket_system::Option::kReceiveTimeout;
  else if (nLevel == SOL_SOCKET && nOptName == SO_SNDTIMEO) option = socket_system::Option::kSendTimeout;
  else if (nLevel == IPPROTO_TCP && nOptName == TCP_NODELAY) option = socket_system::Option::kNoDelay;
  else return FailWith(WSAENOPROTOOPT);
  return socket_system::SetOption(s.Handle(), option, value) == 0 ? 0 : Fail();
}

int getsockopt(const SOCKET& s, int nLevel, int nOptName, char* pOptVal, int* pOptLen) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  if (!pOptVal || !pOptLen || *pOptLen < static_cast<int>(sizeof(int))) return FailWith(WSAEFAULT);
  if (nLevel != SOL_SOCKET || nOptName != SO_ERROR) return FailWith(WSAENOPROTOOPT);
  int code = 0;
  if (socket_system::PendingError(s.Handle(), &code) != 0) return Fail();
  std::memcpy(pOptVal, &code, sizeof code);
  *pOptLen = static_cast<int>(sizeof code);
  return 0;
}

int ioctlsocket(const SOCKET& s, long nCmd, unsigned long* pArg) {
  if (!CheckHandle(s)) return SOCKET_ERROR;
  if (!pArg) return FailWith(WSAEFAULT);
  if (nCmd != FIONBIO) return FailWith(WSAEINVAL);
  return socket_system::SetNonBlocking(s.Handle(), *pArg != 0) == 0 ? 0 : Fail();
}

void CSocketSet::Set(const SOCKET& s) {
  socket_system::Handle fd = s.Handle();
  for (socket_system::Handle f : m_fds) {
    if (f == fd) return;
  }
  m_fds.push_back(fd);
}

bool CSocketSet::IsSet(const SOCKET& s) const {
  socket_system::Handle fd = s.Handle();
  for (socket_system::Handle f : m_ready) {
    if (f == fd) return true;
  }
  return false;
}

int select(int /*nfds*/, CSocketSet* pRead, CSocketSet* pWrite, CSocketSet* pExcept, const TIMEVAL* pTimeout) {
  std::vector<socket_system::WaitEntry> entries;
  auto add = [&entries](CSocketSet* pSet, int kind) {
    if (!pSet) return;
    for (socket_system::Handle fd : pSet->m_fds) {
      socket_system::WaitEntry* pEntry = nullptr;
      for (auto& e : entries) {
        if (e.h == fd) pEntry = &e;
      }
      if (!pEntry) {
        entries.push_back(socket_system::WaitEntry{fd, false, false, false, false, false, false});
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
  for (const auto& e : entries) bClosed = bClosed || e.h < 0;
  int r = bClosed ? 0 : socket_system::Wait(entries.data(), entries.size(), timeout);
  if (r < 0) return Fail();
  int count = 0;
  auto collect = [&entries, &count](CSocketSet* pSet, int kind) {
    if (!pSet) return;
    pSet->m_ready.clear();
    for (const auto& e : entries) {
      bool bInSet = false;
      for (socket_system::Handle fd : pSet->m_fds) bInSet = bInSet || fd == e.h;
      if (!bInSet) continue;
      bool bReady = e.h < 0 || (kind == 0 ? e.bReadReady : kind == 1 ? e.bWriteReady : e.bExceptReady);
      if (bReady) {
        pSet->m_ready.push_back(e.h);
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
