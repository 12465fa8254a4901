// Reading a descriptor whole up to a bound, for the private files of
// platform/PrivateFile.h and platform/FolderHandle.h.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

// Reads up to nMax bytes; bMore tells whether the file held more.
inline bool ReadUpTo(int fd, size_t nMax, std::string& bytes, bool& bMore) {
  bytes.clear();
  bMore = false;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    const size_t room = nMax - bytes.size();
    if (static_cast<size_t>(n) > room) {
      bytes.append(buf, room);
      bMore = true;
      return true;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
}
