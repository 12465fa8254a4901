#include "platform/Random.h"

#include <sys/random.h>

#include <cerrno>

BOOL FillSystemRandom(void* pBuffer, size_t nLength) {
  auto* p = static_cast<unsigned char*>(pBuffer);
  while (nLength > 0) {
    const ssize_t n = ::getrandom(p, nLength, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FALSE;
    }
    p += n;
    nLength -= static_cast<size_t>(n);
  }
  return TRUE;
}
