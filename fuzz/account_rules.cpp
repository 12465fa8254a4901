// The agent's check of a script's ChangePassword calls on arbitrary text,
// as a controller's script reaches it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/agent/AccountRules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CAccountRules rules;
  (void)rules.CheckScript(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
