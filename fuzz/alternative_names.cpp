// A certificate's alternative names extension as the fuzzer's bytes: the
// reading must stop at the encoding's end, whatever its lengths claim, and
// never give a name with a zero inside.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/AlternativeNames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  std::vector<std::string> dns, addresses;
  ReadAlternativeNames(pData, nSize, &dns, &addresses);
  for (const std::string& s : dns) {
    if (s.empty() || s.find('\0') != std::string::npos || s.size() > nSize) std::abort();
  }
  for (const std::string& s : addresses) {
    if (s.size() > 15) std::abort();
  }
  return 0;
}
