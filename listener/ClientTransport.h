// Which transport a client's request may come over: the policy of
// "Settings m_nClientTransport", read afresh for every request.
//
//   0 plain (the default): every request is served as the product's older
//     clients expect; one that asks for forwarding without a verified
//     client certificate gets a warning line.
//   1 forward-needs-tls: a request that forwards a password without proving
//     the old one (flag 0x08 without 0x40) must come over TLS with a
//     verified client certificate, unless its address is in "Settings
//     strPlainForwardClients". Other requests may come plain.
//   2 tls-only: every request must come over TLS with a verified client
//     certificate.
//   A larger value counts as 2.
//
// In every mode a client certificate that was presented and is not
// accepted (another CA, expired, revoked, or none of its names in "Settings
// strTlsAllowedNames") refuses the request: a client that tries to prove
// who it is and fails is not served as if it had not tried.
#pragma once

#include "platform/CString.h"
#include "platform/Tls.h"
#include "platform/Types.h"

enum ClientTransportMode : DWORD {
  CLIENT_TRANSPORT_PLAIN = 0,
  CLIENT_TRANSPORT_FORWARD_NEEDS_TLS = 1,
  CLIENT_TRANSPORT_TLS_ONLY = 2,
};

// The mode the setting gives now.
ClientTransportMode ReadClientTransportMode();

// The TLS settings of the client port, read now.
CTlsSettings ReadServerTlsSettings();

// What the connection showed of the client.
struct CClientTransportFacts {
  BOOL bTls = FALSE;
  const CTlsPeer* pPeer = nullptr;  // with TLS: what the handshake learned
  DWORD dwAddress = 0;              // host byte order
};

// The judgement on one request.
struct CClientTransportVerdict {
  BOOL bAllowed = TRUE;
  // The client certificate was verified and carries an allowed name.
  BOOL bAuthenticated = FALSE;
  // Refused: the text sent to the client and the log line's text, and for
  // a certificate that is not accepted its fault ("certificate revoked").
  CString strReply;
  CString strLog;
  CString strProblem;
  // Allowed, but worth a warning line ("Warn ..: " is the caller's).
  CString strWarning;
  // Entries of the settings that were not understood, for warning lines.
  CStringArray astrBadEntries;
};

// Judges a request with the flags dwFlags under the mode, the allowed
// names and the plain forwarding addresses of the settings (passed in, so
// that the tests may give them).
CClientTransportVerdict JudgeClientTransport(ClientTransportMode mode, const CString& strAllowedNames,
                                             const CString& strPlainForwardClients,
                                             const CClientTransportFacts& facts, DWORD dwFlags);
// The same with the settings read now.
CClientTransportVerdict JudgeClientTransport(const CClientTransportFacts& facts, DWORD dwFlags);

// Whether a TLS session may be resumed with the client certificate it
// holds (verified again by the TLS layer): only when the settings of the
// moment would accept that certificate for any request, forwarding
// included. FALSE with the fault in strWhy.
BOOL JudgeResumption(const CTlsPeer& peer, CString& strWhy);
