// The socket layer's calls on Winsock. The only file of the Windows side
// that sees the system's socket headers.
//
// Waits are Winsock's select, with sets of up to 1024 sockets. Two things
// differ from the BSD sockets behind the Linux side, and are made to match:
// - a listening socket shut down or closed under select does not end the
//   wait, and one shut down still accepts. Such a socket is noted as ended:
//   Accept on it fails with WSAEINVAL and Wait finds it readable at once.
//   To wake the threads already in select, a loopback connection is made
//   to it, which makes it readable there; they then find it ended (or
//   closed: Socket.cpp empties the handle before it calls Close), and the
//   connection is never accepted;
// - a non-blocking connect that fails is reported in the exception set
//   only; Wait reports it as writable too, as poll does.
#define FD_SETSIZE 1024
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>
#include <mutex>
#include <set>

#include "platform/SocketSystem.h"

namespace socket_system {

namespace {

thread_local int t_nError = 0;

// The listening sockets that were shut down and not yet closed.
std::mutex g_endedMutex;
std::set<SOCKET> g_ended;

bool IsEnded(SOCKET s) {
  std::lock_guard<std::mutex> g(g_endedMutex);
  return g_ended.count(s) != 0;
}
std::once_flag g_started;
int g_nStartError = 0;

SOCKET Native(Handle h) { return static_cast<SOCKET>(h); }
Handle Ours(SOCKET s) { return s == INVALID_SOCKET ? kInvalid : static_cast<Handle>(s); }

int Fail() {
  t_nError = ::WSAGetLastError();
  return -1;
}

int FailWith(int nCode) {
  t_nError = nCode;
  return -1;
}

bool Started() {
  std::call_once(g_started, [] {
    WSADATA data;
    g_nStartError = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (g_nStartError != 0) t_nError = g_nStartError;
  return g_nStartError == 0;
}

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

// Sockets are not handed down to child processes.
SOCKET NewTcp() {
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool IsSocket(SOCKET s) {
  int nType = 0;
  int nLen = sizeof nType;
  return ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&nType), &nLen) == 0;
}

// Makes the listening socket readable in every select that waits on it: a
// connection from this process, whose connect has reached the socket's
// queue (at most a short while is waited for that).
void WakeListeners(SOCKET s) {
  sockaddr_in sa;
  int nLen = sizeof sa;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &nLen) != 0) return;
  if (sa.sin_addr.s_addr == htonl(INADDR_ANY)) sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SOCKET c = NewTcp();
  if (c == INVALID_SOCKET) return;
  u_long nNonBlocking = 1;
  ::ioctlsocket(c, FIONBIO, &nNonBlocking);
  if (::connect(c, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set written;
    fd_set failed;
    FD_ZERO(&written);
    FD_ZERO(&failed);
    FD_SET(c, &written);
    FD_SET(c, &failed);
    timeval tv{0, 200 * 1000};
    ::select(0, nullptr, &written, &failed, &tv);
  }
  ::closesocket(c);
}

}  // namespace

int Startup() { return Started() ? 0 : g_nStartError; }

Handle CreateTcp() {
  if (!Started()) return kInvalid;
  SOCKET s = NewTcp();
  if (s == INVALID_SOCKET) Fail();
  return Ours(s);
}

// A connected pair over loopback: a listener on a port of its own, which
// takes only the connection whose address is the client's.
int CreatePair(Handle handles[2]) {
  if (!Started()) return -1;
  SOCKET listener = NewTcp();
  if (listener == INVALID_SOCKET) return Fail();
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;
  sockaddr_in sa = MakeAddress(htonl(INADDR_LOOPBACK), 0);
  int nLen = sizeof sa;
  bool bOk = ::bind(listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
             ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &nLen) == 0 && ::listen(listener, 1) == 0;
  if (bOk) {
    client = NewTcp();
    bOk = client != INVALID_SOCKET && ::connect(client, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  }
  if (bOk) {
    sockaddr_in local;
    sockaddr_in peer;
    int nLocal = sizeof local;
    int nPeer = sizeof peer;
    server = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &nPeer);
    bOk = server != INVALID_SOCKET && ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &nLocal) == 0;
    if (bOk && (peer.sin_port != local.sin_port || peer.sin_addr.s_addr != local.sin_addr.s_addr)) {
      bOk = false;
      ::WSASetLastError(WSAECONNREFUSED);
    }
    if (server != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(server), HANDLE_FLAG_INHERIT, 0);
  }
  if (!bOk) Fail();
  ::closesocket(listener);
  if (!bOk) {
    if (client != INVALID_SOCKET) ::closesocket(client);
    if (server != INVALID_SOCKET) ::closesocket(server);
    return -1;
  }
  handles[0] = Ours(client);
  handles[1] = Ours(server);
  return 0;
}

int Bind(Handle h, std::uint32_t nAddress, std::uint16_t nPort) {
  sockaddr_in sa = MakeAddress(nAddress, nPort);
  return ::bind(Native(h), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : Fail();
}

int Listen(Handle h, int nBacklog) {
  return ::listen(Native(h), nBacklog < 0 ? SOMAXCONN : nBacklog) == 0 ? 0 : Fail();
}

Handle Accept(Handle h, std::uint32_t* pAddress, std::uint16_t* pPort) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  int nLen = sizeof sa;
  if (IsEnded(Native(h))) {
    FailWith(WSAEINVAL);
    return kInvalid;
  }
  SOCKET s = ::accept(Native(h), reinterpret_cast<sockaddr*>(&sa), &nLen);
  if (s == INVALID_SOCKET) {
    Fail();
    return kInvalid;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  SplitAddress(sa, pAddress, pPort);
  return Ours(s);
}

int Connect(Handle h, std::uint32_t nAddress, std::uint16_t nPort) {
  sockaddr_in sa = MakeAddress(nAddress, nPort);
  return ::connect(Native(h), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : Fail();
}

namespace {

int Length(std::size_t nLen) { return nLen > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(nLen); }

}  // namespace

long Receive(Handle h, void* pBuf, std::size_t nLen) {
  int r = ::recv(Native(h), static_cast<char*>(pBuf), Length(nLen), 0);
  return r == SOCKET_ERROR ? Fail() : r;
}

long Peek(Handle h, void* pBuf, std::size_t nLen) {
  int r = ::recv(Native(h), static_cast<char*>(pBuf), Length(nLen), MSG_PEEK);
  return r == SOCKET_ERROR ? Fail() : r;
}

long Send(Handle h, const void* pBuf, std::size_t nLen) {
  int r = ::send(Native(h), static_cast<const char*>(pBuf), Length(nLen), 0);
  return r == SOCKET_ERROR ? Fail() : r;
}

int ShutdownSocket(Handle h, Shutdown how, bool bListening) {
  if (bListening) {
    {
      std::lock_guard<std::mutex> g(g_endedMutex);
      g_ended.insert(Native(h));
    }
    WakeListeners(Native(h));
    return 0;
  }
  int nHow = how == Shutdown::kReceive ? SD_RECEIVE : how == Shutdown::kSend ? SD_SEND : SD_BOTH;
  return ::shutdown(Native(h), nHow) == 0 ? 0 : Fail();
}

int Close(Handle h, bool bListening) {
  if (bListening) {
    bool bEnded = false;
    {
      std::lock_guard<std::mutex> g(g_endedMutex);
      bEnded = g_ended.erase(Native(h)) != 0;
    }
    // Threads that waited on it were woken when it was shut down.
    if (!bEnded) WakeListeners(Native(h));
  }
  return ::closesocket(Native(h)) == 0 ? 0 : Fail();
}

int LocalName(Handle h, std::uint32_t* pAddress, std::uint16_t* pPort) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  int nLen = sizeof sa;
  if (::getsockname(Native(h), reinterpret_cast<sockaddr*>(&sa), &nLen) != 0) return Fail();
  SplitAddress(sa, pAddress, pPort);
  return 0;
}

int PeerName(Handle h, std::uint32_t* pAddress, std::uint16_t* pPort) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  int nLen = sizeof sa;
  if (::getpeername(Native(h), reinterpret_cast<sockaddr*>(&sa), &nLen) != 0) return Fail();
  SplitAddress(sa, pAddress, pPort);
  return 0;
}

int SetOption(Handle h, Option option, std::uint32_t nValue) {
  BOOL bFlag = nValue ? TRUE : FALSE;
  DWORD dwMilliseconds = nValue;
  const char* pFlag = reinterpret_cast<const char*>(&bFlag);
  const char* pTime = reinterpret_cast<const char*>(&dwMilliseconds);
  int r = SOCKET_ERROR;
  switch (option) {
    case Option::kReuseAddress: r = ::setsockopt(Native(h), SOL_SOCKET, SO_REUSEADDR, pFlag, sizeof bFlag); break;
    case Option::kKeepAlive: r = ::setsockopt(Native(h), SOL_SOCKET, SO_KEEPALIVE, pFlag, sizeof bFlag); break;
    case Option::kNoDelay: r = ::setsockopt(Native(h), IPPROTO_TCP, TCP_NODELAY, pFlag, sizeof bFlag); break;
    case Option::kReceiveTimeout:
      r = ::setsockopt(Native(h), SOL_SOCKET, SO_RCVTIMEO, pTime, sizeof dwMilliseconds);
      break;
    case Option::kSendTimeout:
      r = ::setsockopt(Native(h), SOL_SOCKET, SO_SNDTIMEO, pTime, sizeof dwMilliseconds);
      break;
    default: return FailWith(WSAEINVAL);
  }
  return r == 0 ? 0 : Fail();
}

int SetNonBlocking(Handle h, bool bOn) {
  u_long nArg = bOn ? 1 : 0;
  return ::ioctlsocket(Native(h), FIONBIO, &nArg) == 0 ? 0 : Fail();
}

int PendingError(Handle h, int* pCode) {
  int nCode = 0;
  int nLen = sizeof nCode;
  if (::getsockopt(Native(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nCode), &nLen) != 0) return Fail();
  *pCode = nCode;
  return 0;
}

int Wait(WaitEntry* pEntries, std::size_t nCount, long nTimeoutMs) {
  if (nCount > FD_SETSIZE) return FailWith(WSAEINVAL);
  // An ended listening socket is readable at once.
  int nEnded = 0;
  for (std::size_t i = 0; i < nCount; ++i) {
    WaitEntry& e = pEntries[i];
    e.bReadReady = e.bWriteReady = e.bExceptReady = false;
    if (e.bRead && IsEnded(Native(e.h))) {
      e.bReadReady = true;
      ++nEnded;
    }
  }
  if (nEnded > 0) return nEnded;
  fd_set readable;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (std::size_t i = 0; i < nCount; ++i) {
    const SOCKET s = Native(pEntries[i].h);
    if (pEntries[i].bRead) FD_SET(s, &readable);
    if (pEntries[i].bWrite) FD_SET(s, &writable);
    // A failed connect shows only here.
    if (pEntries[i].bExcept || pEntries[i].bWrite) FD_SET(s, &failed);
  }
  timeval tv{};
  if (nTimeoutMs >= 0) {
    tv.tv_sec = nTimeoutMs / 1000;
    tv.tv_usec = (nTimeoutMs % 1000) * 1000;
  }
  int r = ::select(0, readable.fd_count ? &readable : nullptr, writable.fd_count ? &writable : nullptr,
                   failed.fd_count ? &failed : nullptr, nTimeoutMs >= 0 ? &tv : nullptr);
  int nReady = 0;
  if (r == SOCKET_ERROR) {
    // A socket closed just before the wait: it counts as readable, so that
    // the caller's next call reports it.
    if (::WSAGetLastError() != WSAENOTSOCK) return Fail();
    for (std::size_t i = 0; i < nCount; ++i) {
      WaitEntry& e = pEntries[i];
      e.bReadReady = e.bRead && !IsSocket(Native(e.h));
      e.bWriteReady = e.bExceptReady = false;
      if (e.bReadReady) ++nReady;
    }
    return nReady > 0 ? nReady : FailWith(WSAENOTSOCK);
  }
  if (r == 0) return 0;
  for (std::size_t i = 0; i < nCount; ++i) {
    WaitEntry& e = pEntries[i];
    const SOCKET s = Native(e.h);
    const bool bFailed = FD_ISSET(s, &failed) != 0;
    e.bReadReady = e.bRead && FD_ISSET(s, &readable);
    e.bWriteReady = e.bWrite && (FD_ISSET(s, &writable) || bFailed);
    e.bExceptReady = e.bExcept && bFailed;
    if (e.bReadReady || e.bWriteReady || e.bExceptReady) ++nReady;
  }
  return nReady;
}

int ResolveHost(const char* pszHost, std::uint32_t* pnAddress) {
  if (!Started()) return t_nError;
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
  if (rc != 0 || !pList) return rc != 0 ? rc : WSAHOST_NOT_FOUND;
  sockaddr_in sin{};
  std::memcpy(&sin, pList->ai_addr, sizeof sin);
  ::freeaddrinfo(pList);
  *pnAddress = sin.sin_addr.s_addr;
  return 0;
}

int LastError() { return t_nError; }

std::uint16_t HostToNet16(std::uint16_t n) { return htons(n); }
std::uint32_t HostToNet32(std::uint32_t n) { return htonl(n); }

}  // namespace socket_system
