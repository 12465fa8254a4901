// The start-up options parser on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/ConfigFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CConfigFile options;
  options.ApplyText(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
