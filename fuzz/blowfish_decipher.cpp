// Deciphers arbitrary buffers, as the listener does with every packet body
// that arrives: the first byte gives the key length, the key bytes follow,
// the rest is the buffer. Deciphering must accept any whole-block buffer,
// refuse any other length untouched, and enciphering must give the input back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/Blowfish.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t nKey = 1 + data[0] % 80;
  if (size < 1 + nKey) return 0;
  const CBlowfish bf(data + 1, static_cast<int>(nKey));
  const std::vector<BYTE> input(data + 1 + nKey, data + size);

  std::vector<BYTE> buffer = input;
  const DWORD dwLength = static_cast<DWORD>(buffer.size());
  const BOOL bOk = bf.Decrypt(buffer.data(), dwLength);
  if (bOk != (dwLength % 8 == 0)) std::abort();
  if (!bOk) {
    if (buffer != input) std::abort();
    return 0;
  }
  if (!bf.Encrypt(buffer.data(), dwLength) || buffer != input) std::abort();
  return 0;
}
