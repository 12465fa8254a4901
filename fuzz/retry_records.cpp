// The retry list's replay of journal records on arbitrary record bytes: the
// input is split into records at each 0xFF 0xFE pair. Replaying must stay
// within every record, and the list it makes must be one whose entries can
// be listed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "listener/RetryList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> records(1);
  for (size_t i = 0; i < size; ++i) {
    if (i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFE) {
      records.emplace_back();
      ++i;
      continue;
    }
    records.back().push_back(static_cast<char>(data[i]));
  }
  std::vector<CRetryEntry> entries;
  size_t nPending = 0;
  CRetryList::Replay(records, entries, &nPending);
  for (const CRetryEntry& e : entries) {
    if (e.m_strAddress.GetLength() < 0 || e.m_astrScript.size() > size) __builtin_trap();
  }
  return 0;
}
