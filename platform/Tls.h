// TLS on a connected socket: the protected transport of the client port.
// Backed by the system's own TLS, OpenSSL (libssl) on Linux and Schannel
// through SSPI on Windows, behind the neutral engine of platform/TlsSystem.h.
//
// Both ends speak TLS 1.2 at least and 1.3 where both have it, with AEAD
// ciphers of forward secrecy only. There is no renegotiation and no
// compression: one connection carries one request. A TLS 1.3 session may be
// resumed from the server's ticket, with a new key exchange all the same;
// the server checks the session's client certificate again before it
// believes it (CTlsResumeCheck), and a client keeps the last session of
// each server in memory (CTlsResumption).
//
// Every byte the peer sends passes through CTlsSession first, which reads
// it from the socket under the caller's deadline and hands it to the system's
// TLS only while a budget allows (kMaxHandshakeBytes before the handshake is
// done, kMaxSessionBytes in all): a peer that drips its hello byte by byte,
// sends garbage or never finishes is bounded like a plain one.
//
// Thread safety: a context's configuration is immutable once made, and the
// sessions it keeps for resumption are under its own locks, so it may be
// shared by any number of sessions on any threads; a CTlsResumption may be
// used from any thread; a session belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/CString.h"
#include "platform/Socket.h"
#include "platform/Types.h"

namespace tls_system {
struct Context;
struct Engine;
struct Saved;
}  // namespace tls_system

// What one end presents and what it trusts. Every text is a file path of
// PEM data, except that on Windows strCertificate may be the thumbprint (40
// hexadecimal digits) of a certificate in the machine's "My" store, whose
// private key the store holds (strKey is then empty).
struct CTlsSettings {
  CString strCertificate;  // this end's certificate (and chain); a client may have none
  CString strKey;          // its private key
  CString strTrustedCA;    // the CA certificates the peer's certificate must chain to
  CString strCrl;          // optional: revocation lists of those CAs
};

// What the handshake learned of the peer.
struct CTlsPeer {
  BOOL bCertificate = FALSE;  // the peer presented a certificate
  BOOL bVerified = FALSE;     // it chains to a trusted CA, is in date and not revoked
  CString strSubject;         // one line, "CN=dc01.corp.example, O=Corp"
  CString strIssuer;
  CStringArray astrNames;     // the subject's common names and the DNS names of its alternative names
  CString strProblem;         // why it is not verified ("certificate has expired"); empty when verified
  CString strProtocol;        // "TLSv1.3"
  CString strCipher;          // "TLS_AES_256_GCM_SHA384"
  BOOL bResumed = FALSE;      // the session was resumed, not a full handshake
  CString strNotResumed;      // why a session the client offered was not resumed
};

// A server's judgement of a session its client offers to resume, given the
// session's certificate as a full handshake would show it, verified again
// now against the CA and the revocation lists. FALSE, with the reason in
// strWhy, makes the client go through a full handshake instead.
using CTlsResumeCheck = std::function<BOOL(const CTlsPeer& peer, CString& strWhy)>;

// A loaded configuration: certificate, key and trust.
class CTlsContext {
 public:
  // The server's context. The certificate and the key are required; a
  // trusted CA makes client certificates verifiable (without one, none
  // is). The context last made is kept and given again while the settings
  // and their files (size and modification time) are unchanged, so that a
  // certificate renewed on disk is taken at the next connection without a
  // restart. nullptr with the reason in strError (a missing file, a key that
  // does not match the certificate, an unreadable revocation list).
  static std::shared_ptr<CTlsContext> ForServer(const CTlsSettings& settings, CString& strError);
  // A client's context. The trusted CA is required: the controller's
  // certificate is always verified. Certificate and key are optional.
  static std::shared_ptr<CTlsContext> ForClient(const CTlsSettings& settings, CString& strError);

  CTlsContext(tls_system::Context* p, bool bServer) : m_p(p), m_bServer(bServer) {}
  ~CTlsContext();
  CTlsContext(const CTlsContext&) = delete;
  CTlsContext& operator=(const CTlsContext&) = delete;
  tls_system::Context* Get() const { return m_p; }
  bool IsServer() const { return m_bServer; }

 private:
  tls_system::Context* m_p;
  bool m_bServer;
};

// What a client keeps of its last session with one server, to resume it
// at the next connection: in memory only, given to one connection at a
// time, and only to one of the context it was made with.
class CTlsResumption {
 public:
  CTlsResumption() = default;
  ~CTlsResumption();
  CTlsResumption(const CTlsResumption&) = delete;
  CTlsResumption& operator=(const CTlsResumption&) = delete;

 private:
  friend class CTlsSession;
  // The kept session for a connection of the context, taken out.
  tls_system::Saved* Take(const std::shared_ptr<CTlsContext>& pContext);
  void Keep(const std::shared_ptr<CTlsContext>& pContext, tls_system::Saved* pSaved);

  std::mutex m_lock;
  std::shared_ptr<CTlsContext> m_pContext;
  tls_system::Saved* m_pSaved = nullptr;
};

// One end of a session, on a socket it borrows. The socket is made
// non-blocking and sends without delay (TCP_NODELAY) for the session's
// life; the caller still owns and closes it.
class CTlsSession {
 public:
  // What a peer may send before the handshake is done, and in all.
  static constexpr std::size_t kMaxHandshakeBytes = 64 * 1024;
  static constexpr std::size_t kMaxSessionBytes = 256 * 1024;

  // Server side: runs the handshake with the client on s by nDeadline
  // (GetTickCount64), starting with the nFirst bytes already read from the
  // socket. A client certificate is asked for; one that is missing or fails
  // verification does not fail the handshake: GetPeer tells, and the caller
  // decides. A session the client offers to resume is resumed only when
  // check accepts it (without a check, none is). nullptr with the reason in
  // strError.
  static std::unique_ptr<CTlsSession> Accept(const std::shared_ptr<CTlsContext>& pContext, const SOCKET& s,
                                             const BYTE* pFirst, std::size_t nFirst, std::uint64_t nDeadline,
                                             CString& strError, CTlsResumeCheck check = nullptr);
  // Client side: runs the handshake with the server on s by nDeadline. The
  // server's certificate must chain to the trusted CA and name
  // strServerName (a DNS name, or an IPv4 address matched against the
  // certificate's IP addresses); otherwise nullptr with the reason. With
  // pResumption, the session kept there is offered to the server, and the
  // session of this connection is kept there when Close ends it.
  static std::unique_ptr<CTlsSession> Connect(const std::shared_ptr<CTlsContext>& pContext, const SOCKET& s,
                                              const CString& strServerName, std::uint64_t nDeadline,
                                              CString& strError, CTlsResumption* pResumption = nullptr);
  ~CTlsSession();
  CTlsSession(const CTlsSession&) = delete;
  CTlsSession& operator=(const CTlsSession&) = delete;

  // Receives exactly n bytes of the peer's data by the deadline. n, or the
  // bytes received before the peer closed the session (fewer than n), or
  // SOCKET_ERROR with the reason in strError.
  int ReceiveAll(void* p, std::size_t n, std::uint64_t nDeadline, CString& strError);
  // Sends n bytes by the deadline. TRUE, or FALSE with the reason.
  BOOL SendAll(const void* p, std::size_t n, std::uint64_t nDeadline, CString& strError);
  // Tells the peer the session ends (a close_notify alert), as far as the
  // deadline allows, and keeps a client's session for resumption. The
  // socket stays open.
  void Close(std::uint64_t nDeadline);

  const CTlsPeer& GetPeer() const { return m_peer; }

 private:
  CTlsSession(std::shared_ptr<CTlsContext> pContext, tls_system::Engine* pEngine, const SOCKET& s);
  // Runs the handshake to its end.
  BOOL Handshake(std::uint64_t nDeadline, CString& strError);
  // Sends what the engine has for the peer.
  BOOL Flush(std::uint64_t nDeadline, CString& strError);
  // Reads what the peer sent into the engine, within the budget.
  BOOL Fill(std::uint64_t nDeadline, std::size_t nBudget, CString& strError);
  void ReadPeer();

  std::shared_ptr<CTlsContext> m_pContext;
  tls_system::Engine* m_pEngine;
  const SOCKET& m_socket;
  std::size_t m_nReceived = 0;
  bool m_bPeerClosed = false;
  CTlsPeer m_peer;
  CTlsResumption* m_pResumption = nullptr;
};
