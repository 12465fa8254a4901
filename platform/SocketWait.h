// Socket calls bounded by a deadline: a time of the GetTickCount64 clock
// (platform/Time.h) by which a whole exchange must be done, however the
// peer cuts it into pieces. Each call waits only as long as the deadline
// leaves, so a peer that sends or reads a byte now and then cannot stretch
// an exchange past it.
//
// The socket must be non-blocking (ioctlsocket FIONBIO): a call never waits
// inside the system, only in select. A deadline that has passed fails the
// call with WSAETIMEDOUT for WSAGetLastError; every other failure leaves the
// WSA code of the system's call.
//
// Thread safety: the calls use only the socket given; another thread may
// shut the socket down to end a wait at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Socket.h"

// The deadline nMilliseconds from now.
std::uint64_t DeadlineIn(std::uint64_t nMilliseconds);

// Waits until the socket can be read (bWrite false) or written (true), or
// is closed or failed. 1, or SOCKET_ERROR (WSAETIMEDOUT once the deadline
// passed).
int WaitSocketBy(const SOCKET& s, bool bWrite, std::uint64_t nDeadline);
// Connects to the address. 0, or SOCKET_ERROR with the reason
// (WSAECONNREFUSED, WSAETIMEDOUT, ...).
int ConnectBy(const SOCKET& s, const SOCKADDR_IN& address, std::uint64_t nDeadline);
// Sends all n bytes. 0, or SOCKET_ERROR.
int SendAllBy(const SOCKET& s, const void* p, std::size_t n, std::uint64_t nDeadline);
// Receives what has arrived, at most n bytes, waiting for the first. The
// byte count; 0 when the peer closed its side; SOCKET_ERROR.
int ReceiveSomeBy(const SOCKET& s, void* p, std::size_t n, std::uint64_t nDeadline);
// Receives exactly n bytes. n; or the bytes received before the peer
// closed (fewer than n); or SOCKET_ERROR.
int ReceiveAllBy(const SOCKET& s, void* p, std::size_t n, std::uint64_t nDeadline);
