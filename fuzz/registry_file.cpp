// The registry file parser on arbitrary bytes. What parses must write out, in
// either encoding, as a text that parses back to the same registry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/RegistryFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CRegTree tree;
  CRegParseError error;
  if (!ParseRegistryText(std::string_view(reinterpret_cast<const char*>(data), size), tree, error)) {
    if (error.nLine <= 0 || error.strReason.IsEmpty()) std::abort();
    return 0;
  }
  std::string text = FormatRegistryTree(tree);
  CRegTree again;
  if (!ParseRegistryText(text, again, error)) std::abort();
  if (FormatRegistryTree(again) != text) std::abort();
  CRegTree windows;
  if (!ParseRegistryText(FormatRegistryTree(again, RegTextEncoding::kUtf16), windows, error)) std::abort();
  if (FormatRegistryTree(windows) != text) std::abort();
  return 0;
}
