// The reading of credflow-client.cfg: any text gives settings or errors,
// never a controller that is not "HOST:PORT".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/ClientConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CClientConfig config;
  CStringArray astrErrors;
  const BOOL bOk = CClientConfigFile::ApplyText(text, u"/etc", config, astrErrors);
  if (bOk != astrErrors.empty()) std::abort();
  for (const CString& s : config.m_astrControllers) {
    const int n = s.ReverseFind(u':');
    if (n <= 0 || n + 1 >= s.GetLength()) std::abort();
  }
  if (config.m_dwTimeoutSeconds < 1 || config.m_dwTimeoutSeconds > CClientConfig::kMaxTimeoutSeconds) std::abort();
  return 0;
}
