#include "listener/ClientTransport.h"

#include "listener/AllowedClients.h"
#include "listener/NotificationPacket.h"
#include "support/ControllerSettings.h"

namespace {

// The names of the setting, split at blanks.
CStringArray SplitNames(const CString& strNames) {
  CStringArray astr;
  int nPos = 0;
  for (;;) {
    CString strName = strNames.Tokenize(u" \t,\r\n", nPos);
    if (nPos < 0) break;
    if (!strName.IsEmpty()) astr.push_back(strName);
  }
  return astr;
}

// A verified certificate whose names meet the list (an empty list: any).
bool NameAllowed(const CTlsPeer& peer, const CString& strAllowedNames) {
  const CStringArray astrAllowed = SplitNames(strAllowedNames);
  if (astrAllowed.empty()) return true;
  for (const CString& strName : peer.astrNames) {
    for (const CString& strAllowed : astrAllowed) {
      if (strName.CompareNoCase(strAllowed.GetString()) == 0) return true;
    }
  }
  return false;
}

CString HowItCame(const CClientTransportFacts& facts) {
  if (!facts.bTls) return u"a plain connection";
  return u"TLS without a client certificate";
}

void Refuse(CClientTransportVerdict& v, const CString& strReply, const CString& strLog) {
  v.bAllowed = FALSE;
  v.strReply = strReply;
  v.strLog = strLog;
}

}  // namespace

ClientTransportMode ReadClientTransportMode() {
  const DWORD dw = CControllerSettings::ReadDWORD(CControllerSettings::kClientTransport, CLIENT_TRANSPORT_PLAIN);
  return dw >= CLIENT_TRANSPORT_TLS_ONLY ? CLIENT_TRANSPORT_TLS_ONLY : static_cast<ClientTransportMode>(dw);
}

CTlsSettings ReadServerTlsSettings() {
  CTlsSettings s;
  s.strCertificate = CControllerSettings::ReadString(CControllerSettings::kTlsCertificate, u"");
  s.strKey = CControllerSettings::ReadString(CControllerSettings::kTlsKey, u"");
  s.strTrustedCA = CControllerSettings::ReadString(CControllerSettings::kTlsClientCA, u"");
  s.strCrl = CControllerSettings::ReadString(CControllerSettings::kTlsCrl, u"");
  for (CString* p : {&s.strCertificate, &s.strKey, &s.strTrustedCA, &s.strCrl}) p->Trim();
  return s;
}

CClientTransportVerdict JudgeClientTransport(ClientTransportMode mode, const CString& strAllowedNames,
                                             const CString& strPlainForwardClients,
                                             const CClientTransportFacts& facts, DWORD dwFlags) {
  CClientTransportVerdict v;
  const CTlsPeer* pPeer = facts.bTls ? facts.pPeer : nullptr;
  if (pPeer && pPeer->bCertificate) {
    CString strProblem;
    if (!pPeer->bVerified) strProblem = pPeer->strProblem;
    else if (!NameAllowed(*pPeer, strAllowedNames)) strProblem = u"none of its names is in Settings strTlsAllowedNames";
    if (!strProblem.IsEmpty()) {
      Refuse(v, u"Client certificate is not accepted: " + strProblem,
             FormatText(u"Client certificate %s is not accepted: %s", pPeer->strSubject, strProblem));
      v.strProblem = strProblem;
      return v;
    }
    v.bAuthenticated = TRUE;
    return v;
  }

  const BOOL bForwards = (dwFlags & PACKET_FORWARD) != 0;
  if (mode == CLIENT_TRANSPORT_TLS_ONLY) {
    Refuse(v, u"Request refused: the controller serves only TLS clients with a certificate",
           FormatText(u"Request refused: it came over %s, and Settings m_nClientTransport is 2 (tls-only)",
                      HowItCame(facts)));
    return v;
  }
  if (mode == CLIENT_TRANSPORT_FORWARD_NEEDS_TLS && bForwards && !(dwFlags & PACKET_OLD_PASSWORD)) {
    CString strList = strPlainForwardClients;
    strList.Trim();
    bool bListed = false;
    if (!strList.IsEmpty()) {
      const CAllowedClients listed(strList);
      v.astrBadEntries = listed.GetBadEntries();
      bListed = listed.IsAllowed(facts.dwAddress) != FALSE;
    }
    if (!bListed) {
      Refuse(v, u"Request refused: forwarding a password needs TLS with a client certificate",
             FormatText(u"Request refused: it forwards a password over %s, and Settings m_nClientTransport is 1 "
                        u"(forward-needs-tls)",
                        HowItCame(facts)));
      return v;
    }
    v.strWarning =
        FormatText(u"Forwarding request over %s, allowed by Settings strPlainForwardClients", HowItCame(facts));
    return v;
  }
  if (bForwards) {
    v.strWarning = FormatText(u"Forwarding request over %s: nothing proves who sent it (Settings "
                              u"m_nClientTransport is 0, plain)",
                              HowItCame(facts));
  }
  return v;
}

CClientTransportVerdict JudgeClientTransport(const CClientTransportFacts& facts, DWORD dwFlags) {
  return JudgeClientTransport(ReadClientTransportMode(),
                              CControllerSettings::ReadString(CControllerSettings::kTlsAllowedNames, u""),
                              CControllerSettings::ReadString(CControllerSettings::kPlainForwardClients, u""), facts,
                              dwFlags);
}

BOOL JudgeResumption(const CTlsPeer& peer, CString& strWhy) {
  CClientTransportFacts facts;
  facts.bTls = TRUE;
  facts.pPeer = &peer;
  // The addresses that may forward plain do not count for a TLS client.
  const CClientTransportVerdict verdict =
      JudgeClientTransport(ReadClientTransportMode(),
                           CControllerSettings::ReadString(CControllerSettings::kTlsAllowedNames, u""), u"", facts,
                           PACKET_FORWARD);
  if (verdict.bAllowed && verdict.bAuthenticated) return TRUE;
  strWhy = verdict.strProblem.IsEmpty() ? verdict.strLog : verdict.strProblem;
  return FALSE;
}
