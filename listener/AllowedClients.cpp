#include "listener/AllowedClients.h"

#include "platform/Socket.h"
#include "platform/Text.h"
#include "support/ControllerSettings.h"

const char16_t* const SETTING_ALLOWED_CLIENTS = CControllerSettings::kAllowedClients;

namespace {

// "a.b.c.d" or "a.b.c.d/n" into an address and mask (host byte order).
bool ParseNetwork(const CString& strEntry, DWORD& dwAddress, DWORD& dwMask) {
  CString strAddress = strEntry;
  int nPrefix = 32;
  const int nSlash = strEntry.Find(u'/');
  if (nSlash >= 0) {
    strAddress = strEntry.Left(nSlash);
    const CString strPrefix = strEntry.Mid(nSlash + 1);
    if (strPrefix.IsEmpty() || strPrefix.GetLength() > 2) return false;
    nPrefix = 0;
    for (int i = 0; i < strPrefix.GetLength(); ++i) {
      const char16_t ch = strPrefix[i];
      if (ch < u'0' || ch > u'9') return false;
      nPrefix = nPrefix * 10 + (ch - u'0');
    }
    if (nPrefix > 32) return false;
  }
  const DWORD dwNet = inet_addr(ToAnsi(strAddress).c_str());
  if (dwNet == INADDR_NONE && strAddress != u"255.255.255.255") return false;
  dwMask = nPrefix == 0 ? 0 : 0xFFFFFFFFu << (32 - nPrefix);
  dwAddress = ntohl(dwNet) & dwMask;
  return true;
}

}  // namespace

CAllowedClients::CAllowedClients(const CString& strSetting) {
  int nPos = 0;
  bool bAnyEntry = false;
  for (;;) {
    CString strEntry = strSetting.Tokenize(u" \t,;\r\n", nPos);
    if (nPos < 0) break;
    if (strEntry.IsEmpty()) continue;
    bAnyEntry = true;
    if (strEntry == u"*") {
      m_bAny = TRUE;
      continue;
    }
    Network net;
    if (ParseNetwork(strEntry, net.dwAddress, net.dwMask)) m_networks.push_back(net);
    else m_astrBad.push_back(strEntry);
  }
  if (!bAnyEntry) m_networks.push_back(Network{0x7F000000u, 0xFF000000u});
}

CAllowedClients CAllowedClients::FromSettings() {
  return CAllowedClients(CControllerSettings::ReadString(SETTING_ALLOWED_CLIENTS, CString()));
}

BOOL CAllowedClients::IsAllowed(DWORD dwAddress) const {
  if (m_bAny) return TRUE;
  for (const Network& net : m_networks) {
    if ((dwAddress & net.dwMask) == net.dwAddress) return TRUE;
  }
  return FALSE;
}
