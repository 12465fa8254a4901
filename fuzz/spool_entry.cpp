// The reading of a spool entry's unsealed bytes: it must stay within them,
// and an entry it accepts must encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "filter/ChangeSpool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CSpooledChange change;
  if (!DecodeSpooledChange(bytes, change)) return 0;
  if (EncodeSpooledChange(change) != bytes) std::abort();
  return 0;
}
