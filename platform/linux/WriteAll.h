// Writing a whole buffer to a descriptor, for the files of
// platform/AtomicFile.h and platform/DurableFile.h.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Writes all n bytes, again after an interrupted call; false when a write
// fails (errno tells why).
inline bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
