// Waits with deadlines, on the portable socket layer of both sides.
#include "platform/SocketWait.h"

#include "platform/Time.h"

std::uint64_t DeadlineIn(std::uint64_t nMilliseconds) { return GetTickCount64() + nMilliseconds; }

int WaitSocketBy(const SOCKET& s, bool bWrite, std::uint64_t nDeadline) {
  for (;;) {
    const std::uint64_t nNow = GetTickCount64();
    if (nNow >= nDeadline) {
      WSASetLastError(WSAETIMEDOUT);
      return SOCKET_ERROR;
    }
    const std::uint64_t nLeft = nDeadline - nNow;
    CSocketSet ready, failed;
    ready.Set(s);
    failed.Set(s);
    const TIMEVAL wait{static_cast<long>(nLeft / 1000), static_cast<long>((nLeft % 1000) * 1000)};
    const int n = bWrite ? select(0, nullptr, &ready, &failed, &wait) : select(0, &ready, nullptr, &failed, &wait);
    if (n == SOCKET_ERROR) return SOCKET_ERROR;
    // Ready, closed or failed: the call that follows tells which.
    if (n > 0) return 1;
  }
}

int ConnectBy(const SOCKET& s, const SOCKADDR_IN& address, std::uint64_t nDeadline) {
  if (connect(s, reinterpret_cast<const SOCKADDR*>(&address), sizeof address) == 0) return 0;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return SOCKET_ERROR;
  if (WaitSocketBy(s, true, nDeadline) == SOCKET_ERROR) return SOCKET_ERROR;
  int nPending = 0;
  int nLength = sizeof nPending;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nPending), &nLength) != 0) return SOCKET_ERROR;
  if (nPending == 0) return 0;
  WSASetLastError(nPending);
  return SOCKET_ERROR;
}

int SendAllBy(const SOCKET& s, const void* p, std::size_t n, std::uint64_t nDeadline) {
  const char* pNext = static_cast<const char*>(p);
  while (n > 0) {
    const int nChunk = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
    const int k = send(s, pNext, nChunk, 0);
    if (k > 0) {
      pNext += k;
      n -= static_cast<std::size_t>(k);
      continue;
    }
    if (k == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) return SOCKET_ERROR;
    if (WaitSocketBy(s, true, nDeadline) == SOCKET_ERROR) return SOCKET_ERROR;
  }
  return 0;
}

int ReceiveSomeBy(const SOCKET& s, void* p, std::size_t n, std::uint64_t nDeadline) {
  const int nChunk = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
  for (;;) {
    const int k = recv(s, static_cast<char*>(p), nChunk, 0);
    if (k >= 0) return k;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return SOCKET_ERROR;
    if (WaitSocketBy(s, false, nDeadline) == SOCKET_ERROR) return SOCKET_ERROR;
  }
}

int ReceiveAllBy(const SOCKET& s, void* p, std::size_t n, std::uint64_t nDeadline) {
  std::size_t nGot = 0;
  while (nGot < n) {
    const int k = ReceiveSomeBy(s, static_cast<char*>(p) + nGot, n - nGot, nDeadline);
    if (k == SOCKET_ERROR) return SOCKET_ERROR;
    if (k == 0) break;
    nGot += static_cast<std::size_t>(k);
  }
  return static_cast<int>(nGot);
}
