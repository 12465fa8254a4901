// The client addresses the listener serves: the setting "Settings
// strAllowedClients" of the settings key, read afresh for every connection.
//
// The setting lists IPv4 addresses ("10.1.2.3") and networks in CIDR form
// ("10.1.0.0/16"), separated by blanks, tabs or commas; "*" allows every
// address. Missing or empty, only the loopback network 127.0.0.0/8 is
// served. Entries that are neither are skipped and reported.
#pragma once

#include <vector>

#include "platform/CString.h"
#include "platform/Types.h"

extern const char16_t* const SETTING_ALLOWED_CLIENTS;  // "Settings strAllowedClients"

class CAllowedClients {
 public:
  // Parses a setting's text (see above).
  explicit CAllowedClients(const CString& strSetting);
  // The current setting, read from the registry.
  static CAllowedClients FromSettings();

  // dwAddress in host byte order (127.0.0.1 is 0x7F000001).
  BOOL IsAllowed(DWORD dwAddress) const;
  // Entries of the setting that were not understood, as written.
  const CStringArray& GetBadEntries() const { return m_astrBad; }

 private:
  struct Network {
    DWORD dwAddress;
    DWORD dwMask;
  };
  BOOL m_bAny = FALSE;
  std::vector<Network> m_networks;
  CStringArray m_astrBad;
};
