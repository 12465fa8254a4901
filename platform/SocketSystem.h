// The operating system's socket calls behind platform/Socket.h, on plain
// handles.
//
// Internal to the platform layer: Socket.cpp speaks Winsock to the system
// and calls these; each side of the platform has one file that implements
// them and is the only one to see the system's socket headers
// (linux/SocketPosix.cpp: BSD sockets; win32/SocketWin32.cpp: Winsock).
// This header includes nothing of either, so both files and Socket.cpp may
// include it.
//
// Each call returns -1 (kInvalid for a handle) on failure; LastError then
// gives the Windows Sockets code of that failure, as long as the thread has
// made no other call. Addresses are IPv4 only: address and port in network
// byte order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace socket_system {

// A socket of the system: a descriptor on Linux, a SOCKET on Windows.
using Handle = std::intptr_t;
constexpr Handle kInvalid = -1;

enum class Option { kReuseAddress, kKeepAlive, kReceiveTimeout, kSendTimeout, kNoDelay };
enum class Shutdown { kReceive, kSend, kBoth };

// Makes the system's socket library ready for use; 0 or a Windows Sockets
// code.
int Startup();
Handle CreateTcp();
// Two connected local stream sockets into handles[0] and handles[1].
int CreatePair(Handle handles[2]);
int Bind(Handle h, std::uint32_t nAddress, std::uint16_t nPort);
// A negative or too large backlog asks for the largest the system allows.
int Listen(Handle h, int nBacklog);
Handle Accept(Handle h, std::uint32_t* pAddress, std::uint16_t* pPort);
// On a non-blocking socket a connect that has not finished yet fails with
// WSAEWOULDBLOCK.
int Connect(Handle h, std::uint32_t nAddress, std::uint16_t nPort);
long Receive(Handle h, void* pBuf, std::size_t nLen);
// Receive that leaves the bytes in the socket (MSG_PEEK).
long Peek(Handle h, void* pBuf, std::size_t nLen);
// Never raises a signal: a send to a closed peer fails with WSAECONNRESET.
long Send(Handle h, const void* pBuf, std::size_t nLen);
// bListening: the socket listens. Shutting a listening socket down ends
// every Wait on it at once (it counts as readable from then on) and makes
// every later Accept fail with WSAEINVAL, as on Linux.
int ShutdownSocket(Handle h, Shutdown how, bool bListening);
// Closes the socket. bListening: ends every Wait on it first, as a listening
// socket closed under select must end the wait.
int Close(Handle h, bool bListening);
int LocalName(Handle h, std::uint32_t* pAddress, std::uint16_t* pPort);
int PeerName(Handle h, std::uint32_t* pAddress, std::uint16_t* pPort);
// Timeouts in milliseconds; flags 0 or 1.
int SetOption(Handle h, Option option, std::uint32_t nValue);
int SetNonBlocking(Handle h, bool bOn);
// The pending error of the socket (SO_ERROR), as a Windows Sockets code, into
// *pCode; cleared by the call.
int PendingError(Handle h, int* pCode);

// One entry of a wait: the socket, what to wait for, what was found.
struct WaitEntry {
  Handle h;
  bool bRead, bWrite, bExcept;
  bool bReadReady, bWriteReady, bExceptReady;
};
// Waits for the entries, at most nTimeoutMs (negative: without limit).
// Returns the number of entries found ready, 0 on time-out or interruption,
// -1 on failure. A socket shut down or closed under the wait counts as
// readable, so that the caller's next call reports what happened.
int Wait(WaitEntry* pEntries, std::size_t nCount, long nTimeoutMs);

// The first IPv4 address of a host (network byte order): a dotted address
// as it stands, else the resolver's. 0, or the Windows Sockets code of the
// failure (WSAHOST_NOT_FOUND, ...). getaddrinfo is safe on any thread.
int ResolveHost(const char* pszHost, std::uint32_t* pnAddress);

// The Windows Sockets code of this thread's last failed call.
int LastError();

std::uint16_t HostToNet16(std::uint16_t n);
std::uint32_t HostToNet32(std::uint32_t n);

}  // namespace socket_system
