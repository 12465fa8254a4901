#include "platform/SocketError.h"

#include <cerrno>

namespace {

thread_local int t_lastSocketError = 0;

struct SocketMessage {
  int code;
  const char16_t* text;
};

const SocketMessage kSocketMessages[] = {
    {WSA_INVALID_HANDLE, u"Specified event object handle is invalid."},
    {WSA_NOT_ENOUGH_MEMORY, u"Insufficient memory available."},
    {WSA_INVALID_PARAMETER, u"One or more parameters are invalid."},
    {WSA_OPERATION_ABORTED, u"Overlapped operation aborted."},
    {WSA_IO_INCOMPLETE, u"Overlapped I/O event object not in signaled state."},
    {WSA_IO_PENDING, u"Overlapped operations will complete later."},
    {WSAEINTR, u"Interrupted function call."},
    {WSAEACCES, u"Permission denied."},
    {WSAEFAULT, u"Bad address."},
    {WSAEINVAL, u"Invalid argument."},
    {WSAEMFILE, u"Too many open files."},
    {WSAEWOULDBLOCK, u"Resource temporarily unavailable."},
    {WSAEINPROGRESS, u"Operation now in progress."},
    {WSAEALREADY, u"Operation already in progress."},
    {WSAENOTSOCK, u"Socket operation on non-socket."},
    {WSAEDESTADDRREQ, u"Destination address required."},
    {WSAEMSGSIZE, u"Message too long."},
    {WSAEPROTOTYPE, u"Protocol wrong type for socket."},
    {WSAENOPROTOOPT, u"Bad protocol option."},
    {WSAEPROTONOSUPPORT, u"Protocol not supported."},
    {WSAESOCKTNOSUPPORT, u"Socket type not supported."},
    {WSAEOPNOTSUPP, u"Operation not supported."},
    {WSAEPFNOSUPPORT, u"Protocol family not supported."},
    {WSAEAFNOSUPPORT, u"Address family not supported by protocol family."},
    {WSAEADDRINUSE, u"Address already in use."},
    {WSAEADDRNOTAVAIL, u"Cannot assign requested address."},
    {WSAENETDOWN, u"Network is down."},
    {WSAENETUNREACH, u"Network is unreachable."},
    {WSAENETRESET, u"Network dropped connection on reset."},
    {WSAECONNABORTED, u"Software caused connection abort."},
    {WSAECONNRESET, u"Connection reset by peer."},
    {WSAENOBUFS, u"No buffer space available."},
    {WSAEISCONN, u"Socket is already connected."},
    {WSAENOTCONN, u"Socket is not connected."},
    {WSAESHUTDOWN, u"Cannot send after socket shutdown."},
    {WSAETIMEDOUT, u"Connection timed out."},
    {WSAECONNREFUSED, u"Connection refused."},
    {WSAEHOSTDOWN, u"Host is down."},
    {WSAEHOSTUNREACH, u"No route to host."},
    {WSAEPROCLIM, u"Too many processes."},
    {WSASYSNOTREADY, u"Network subsystem is unavailable."},
    {WSAVERNOTSUPPORTED, u"WINSOCK.DLL version out of range."},
    {WSANOTINITIALISED, u"Successful WSAStartup not yet performed."},
    {WSAEDISCON, u"Graceful shutdown in progress."},
    {WSASYSCALLFAILURE, u"System call failure."},
    {WSATYPE_NOT_FOUND, u"Class type not found."},
    {WSAHOST_NOT_FOUND, u"Host not found."},
    {WSATRY_AGAIN, u"Non-authoritative host not found."},
    {WSANO_RECOVERY, u"This is a non-recoverable error."},
    {WSANO_DATA, u"Valid name, no data record of requested type."},
};

}  // namespace

int WSAGetLastError() { return t_lastSocketError; }
void WSASetLastError(int nCode) { t_lastSocketError = nCode; }

int ErrnoToWsaError(int err) {
  switch (err) {
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    // EAGAIN and EWOULDBLOCK are one value on Linux.
    case EWOULDBLOCK:
      return WSAEWOULDBLOCK;
    case EINPROGRESS:
      return WSAEINPROGRESS;
    case EALREADY:
      return WSAEALREADY;
    // Windows reports a handle that is no socket as WSAENOTSOCK; a closed
    // descriptor is the same case here.
    case EBADF:
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
#ifdef ESOCKTNOSUPPORT
    case ESOCKTNOSUPPORT:
      return WSAESOCKTNOSUPPORT;
#endif
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
#ifdef EPFNOSUPPORT
    case EPFNOSUPPORT:
      return WSAEPFNOSUPPORT;
#endif
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    // Writing to a connection the peer has closed gives EPIPE on Linux where
    // Windows reports the reset.
    case ECONNRESET:
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
#ifdef ESHUTDOWN
    case ESHUTDOWN:
      return WSAESHUTDOWN;
#endif
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
#ifdef EHOSTDOWN
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
#endif
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    case ENOMEM:
      return WSA_NOT_ENOUGH_MEMORY;
    default:
      return WSASYSCALLFAILURE;
  }
}


int SetWsaErrorFromErrno() {
  int code = ErrnoToWsaError(errno);
  WSASetLastError(code);
  return code;
}

bool GetSocketErrorText(int nCode, CString& strText) {
  for (const SocketMessage& m : kSocketMessages) {
    if (m.code == nCode) {
      strText = m.text;
      return true;
    }
  }
  strText.Format(u"Unknown Windows socket error %d", nCode);
  return false;
}
