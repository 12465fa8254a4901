// Windows Sockets 2 (TCP over IPv4, blocking sockets), backed by BSD sockets
// on Linux and by Winsock itself on Windows (platform/SocketSystem.h).
//
// A SOCKET owns its handle of the system (a descriptor on Linux): it is
// move-only, and the handle is closed when the owner is destroyed or
// closesocket is called on it. The handle is pointer-sized, as Winsock's
// SOCKET is, and held atomically, so one thread may close a socket (closesocket, shutdown)
// while another waits on it in select, recv or accept; the waiting call then
// fails or returns, as on Windows.
//
// Closing a listening socket wakes a thread blocked in select on it: on Linux
// a shutdown does that, under Winsock a wake-up of the socket layer's own.
//
// Every call that fails returns SOCKET_ERROR (or INVALID_SOCKET) and leaves
// the WSA error code of the failure for WSAGetLastError (platform/SocketError.h).
//
// The names are those of Winsock. Only fd_set could not keep its name, since
// the C library already defines it: CSocketSet stands in for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "platform/SocketError.h"
#include "platform/SocketSystem.h"
#include "platform/Types.h"

// Stands for an empty socket handle in comparisons and assignments.
struct InvalidSocketTag {};
inline constexpr InvalidSocketTag INVALID_SOCKET{};
constexpr int SOCKET_ERROR = -1;

class SOCKET {
 public:
  SOCKET() = default;
  SOCKET(InvalidSocketTag) {}
  // Takes ownership of a handle of the system (used by the socket layer
  // itself).
  explicit SOCKET(socket_system::Handle h) : m_fd(h) {}
  SOCKET(SOCKET&& other) noexcept;
  SOCKET& operator=(SOCKET&& other) noexcept;
  SOCKET& operator=(InvalidSocketTag);
  SOCKET(const SOCKET&) = delete;
  SOCKET& operator=(const SOCKET&) = delete;
  ~SOCKET();

  // The handle's number, for traces ("Socket %d created"); -1 when empty.
  socket_system::Handle Handle() const { return m_fd.load(std::memory_order_acquire); }
  bool IsValid() const { return Handle() >= 0; }
  bool IsListening() const { return m_listening.load(std::memory_order_acquire); }
  void MarkListening() { m_listening.store(true, std::memory_order_release); }

  // Gives up ownership: the caller closes the returned handle.
  socket_system::Handle Release();
  // Closes the handle (waking the waits on a listening one) and empties
  // the handle. Returns 0, or SOCKET_ERROR when the close failed.
  int Close();

  friend bool operator==(const SOCKET& s, InvalidSocketTag) { return !s.IsValid(); }

 private:
  std::atomic<socket_system::Handle> m_fd{socket_system::kInvalid};
  std::atomic<bool> m_listening{false};
};

// Address families, socket types, levels and options (Winsock values).
constexpr int AF_INET = 2;
constexpr int SOCK_STREAM = 1;
constexpr int IPPROTO_TCP = 6;
constexpr int SOL_SOCKET = 0xFFFF;
constexpr int SO_REUSEADDR = 0x0004;
constexpr int SO_KEEPALIVE = 0x0008;
constexpr int SO_RCVTIMEO = 0x1006;
constexpr int SO_SNDTIMEO = 0x1005;
constexpr int SO_ERROR = 0x1007;
constexpr int TCP_NODELAY = 0x0001;
constexpr int MSG_PEEK = 0x2;
constexpr long FIONBIO = static_cast<long>(0x8004667EL);
constexpr int SOMAXCONN = 0x7FFFFFFF;
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;
constexpr DWORD INADDR_ANY = 0;
constexpr DWORD INADDR_LOOPBACK = 0x7F000001;
constexpr DWORD INADDR_NONE = 0xFFFFFFFF;

struct IN_ADDR {
  union {
    struct {
      BYTE s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    DWORD S_addr;  // network byte order
  } S_un;
};

// The Winsock socket address record, 16 bytes as on the wire of the API.
struct SOCKADDR {
  WORD sa_family;
  char sa_data[14];
};
struct SOCKADDR_IN {
  short sin_family;
  WORD sin_port;  // network byte order
  IN_ADDR sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(SOCKADDR_IN) == 16 && sizeof(SOCKADDR) == 16);

struct TIMEVAL {
  long tv_sec;
  long tv_usec;
};

// What WSAStartup fills in.
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
};
constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }

// Byte order between this host and the network.
WORD htons(WORD w);
WORD ntohs(WORD w);
DWORD htonl(DWORD dw);
DWORD ntohl(DWORD dw);

// Starts and ends the use of the socket library. The library needs no set-up
// here; WSAStartup fills the record with version 2.2 and returns 0.
int WSAStartup(WORD wVersionRequested, WSADATA* pData);
int WSACleanup();

SOCKET socket(int af, int type, int protocol);
// Two stream sockets connected to each other inside this machine, without a
// network address: the two ends of a local byte stream for tests and
// benchmarks. 0, or SOCKET_ERROR with both left empty.
int CreateSocketPair(SOCKET& first, SOCKET& second);
int bind(const SOCKET& s, const SOCKADDR* pName, int nNameLen);
// A backlog of SOMAXCONN (or more) asks for the largest the system allows.
int listen(const SOCKET& s, int nBacklog);
SOCKET accept(const SOCKET& s, SOCKADDR* pAddr, int* pAddrLen);
// On a non-blocking socket a connect that has not finished yet fails with
// WSAEWOULDBLOCK; select reports the socket writable when it has finished,
// and getsockopt SO_ERROR tells how.
int connect(const SOCKET& s, const SOCKADDR* pName, int nNameLen);
// nFlags 0 or MSG_PEEK (the bytes stay in the socket).
int recv(const SOCKET& s, char* pBuf, int nLen, int nFlags);
int send(const SOCKET& s, const char* pBuf, int nLen, int nFlags);
int shutdown(const SOCKET& s, int nHow);
int closesocket(SOCKET& s);
int getsockname(const SOCKET& s, SOCKADDR* pName, int* pNameLen);
int getpeername(const SOCKET& s, SOCKADDR* pName, int* pNameLen);
// SO_RCVTIMEO and SO_SNDTIMEO take a DWORD of milliseconds, the others an int.
int setsockopt(const SOCKET& s, int nLevel, int nOptName, const char* pOptVal, int nOptLen);
// SOL_SOCKET SO_ERROR only: the pending error as a Windows Sockets code (an
// int), cleared by the call.
int getsockopt(const SOCKET& s, int nLevel, int nOptName, char* pOptVal, int* pOptLen);
// FIONBIO only: *pArg nonzero makes the socket non-blocking, 0 blocking again.
int ioctlsocket(const SOCKET& s, long nCmd, unsigned long* pArg);

// The socket set of select (Winsock's fd_set). Sockets are referred to, not
// owned; they must outlive the set's use in select.
class CSocketSet {
 public:
  void Zero() { m_fds.clear(); m_ready.clear(); }
  void Set(const SOCKET& s);
  // After select: whether the socket was found ready.
  bool IsSet(const SOCKET& s) const;
  int Count() const { return static_cast<int>(m_fds.size()); }

 private:
  friend int select(int, CSocketSet*, CSocketSet*, CSocketSet*, const TIMEVAL*);
  std::vector<socket_system::Handle> m_fds;
  std::vector<socket_system::Handle> m_ready;
};

// Waits until a socket of a set is ready or the time-out passes (no time-out:
// waits without limit). Returns the number of ready sockets, 0 on time-out,
// SOCKET_ERROR on failure. nfds is ignored, as on Windows. A socket closed
// while the wait runs ends the wait with that socket reported ready. On
// Linux there is no limit on descriptor numbers (poll backs it); Winsock
// takes up to 1024 sockets in one wait.
int select(int nfds, CSocketSet* pRead, CSocketSet* pWrite, CSocketSet* pExcept, const TIMEVAL* pTimeout);

// Dotted IPv4 text to an address in network byte order; INADDR_NONE when the
// text is not four dotted decimal numbers.
DWORD inet_addr(const char* pszText);
// An address as dotted text, in a buffer of the calling thread.
const char* inet_ntoa(IN_ADDR addr);
