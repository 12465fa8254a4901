// The BSD socket calls behind platform/Socket.h, on plain descriptors.
//
// Internal to the platform layer: Socket.cpp speaks Winsock to the system
// and calls these; SocketPosix.cpp is the only file that sees the operating
// system's socket headers. Each call returns -1 on failure with errno set.
// Addresses are IPv4 only: address and port in network byte order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace posix_socket {

enum class Option { kReuseAddress, kKeepAlive, kReceiveTimeout, kSendTimeout, kNoDelay };
enum class Shutdown { kReceive, kSend, kBoth };

int CreateTcp();
// Two connected local stream sockets (AF_UNIX) into fds[0] and fds[1].
int CreatePair(int fds[2]);
int Bind(int fd, std::uint32_t nAddress, std::uint16_t nPort);
// A negative or too large backlog asks for the largest the system allows.
int Listen(int fd, int nBacklog);
int Accept(int fd, std::uint32_t* pAddress, std::uint16_t* pPort);
int Connect(int fd, std::uint32_t nAddress, std::uint16_t nPort);
long Receive(int fd, void* pBuf, std::size_t nLen);
// Receive that leaves the bytes in the socket (MSG_PEEK).
long Peek(int fd, void* pBuf, std::size_t nLen);
// Never raises SIGPIPE: a send to a closed peer fails with EPIPE.
long Send(int fd, const void* pBuf, std::size_t nLen);
int ShutdownSocket(int fd, Shutdown how);
int Close(int fd);
int LocalName(int fd, std::uint32_t* pAddress, std::uint16_t* pPort);
int PeerName(int fd, std::uint32_t* pAddress, std::uint16_t* pPort);
// Timeouts in milliseconds; flags 0 or 1.
int SetOption(int fd, Option option, std::uint32_t nValue);
// Switches O_NONBLOCK on or off.
int SetNonBlocking(int fd, bool bOn);
// The pending error of the socket (SO_ERROR), as an errno value, into *pErr.
int PendingError(int fd, int* pErr);

// One entry of a wait: the descriptor, what to wait for, what was found.
struct WaitEntry {
  int fd;
  bool bRead, bWrite, bExcept;
  bool bReadReady, bWriteReady, bExceptReady;
};
// Waits for the entries, at most nTimeoutMs (negative: without limit).
// Returns the number of entries found ready, 0 on time-out, -1 on failure.
int Wait(WaitEntry* pEntries, std::size_t nCount, long nTimeoutMs);

std::uint16_t HostToNet16(std::uint16_t n);
std::uint32_t HostToNet32(std::uint32_t n);

}  // namespace posix_socket
