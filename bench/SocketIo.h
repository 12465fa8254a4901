// Whole-buffer socket sends and receives for the benchmarks' clients.
#pragma once

#include <cstddef>

#include "platform/Socket.h"

// Sends the n bytes; false when the connection failed first.
inline bool SendAll(const SOCKET& s, const BYTE* p, size_t n) {
  while (n > 0) {
    int k = send(s, reinterpret_cast<const char*>(p), static_cast<int>(n), 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Receives exactly n bytes; false when the connection ended or failed first.
inline bool ReceiveAll(const SOCKET& s, BYTE* p, size_t n) {
  while (n > 0) {
    int k = recv(s, reinterpret_cast<char*>(p), static_cast<int>(n), 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}
