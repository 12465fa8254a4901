// The portable half of TLS: the contexts kept while their files are
// unchanged, and the sessions' traffic between the socket and the engine of
// the system (platform/TlsSystem.h), under the caller's deadline and the
// byte budgets.
#include "platform/Tls.h"

#include <mutex>
#include <string>
#include <utility>

#include "platform/SocketWait.h"
#include "platform/TlsSystem.h"
#include "platform/Text.h"

namespace {

// What a file is at the moment: its size, modification time and identity
// (a file put in its place, or rewritten with its old size and time, shows
// as another), or nothing when it cannot be examined (also a thumbprint
// that names no file).
std::string FileState(const CString& strPath) {
  if (strPath.IsEmpty()) return "-";
  const std::string state = tls_system::FileIdentity(ToUtf8(strPath));
  return state.empty() ? "?" : state;
}

// The settings and the state of their files, as one text.
std::string ContextKey(const CTlsSettings& s) {
  std::string key;
  for (const CString* p : {&s.strCertificate, &s.strKey, &s.strTrustedCA, &s.strCrl}) {
    key += ToUtf8(*p);
    key += '\n';
    key += FileState(*p);
    key += '\n';
  }
  return key;
}

// One kept context per side: the last one made.
struct CKeptContext {
  std::mutex lock;    // over strKey and pContext
  std::mutex making;  // held by the one thread that makes a context
  std::string strKey;
  std::shared_ptr<CTlsContext> pContext;

  std::shared_ptr<CTlsContext> Find(const std::string& strWanted) {
    std::lock_guard<std::mutex> guard(lock);
    return pContext && strKey == strWanted ? pContext : nullptr;
  }
};
CKeptContext g_kept[2];

std::shared_ptr<CTlsContext> MakeContext(bool bServer, const CTlsSettings& settings, CString& strError) {
  CKeptContext& kept = g_kept[bServer ? 1 : 0];
  const std::string strKey = ContextKey(settings);
  if (auto pKept = kept.Find(strKey)) return pKept;
  // Many connections may come at once to a context not made yet: one
  // thread makes it, and the others wait for it and take it.
  std::lock_guard<std::mutex> making(kept.making);
  if (auto pKept = kept.Find(strKey)) return pKept;
  tls_system::Files files{ToUtf8(settings.strCertificate), ToUtf8(settings.strKey), ToUtf8(settings.strTrustedCA),
                          ToUtf8(settings.strCrl)};
  std::string strReason;
  tls_system::Context* p = tls_system::CreateContext(bServer, files, strReason);
  if (!p) {
    strError = FromUtf8(strReason);
    return nullptr;
  }
  auto pContext = std::make_shared<CTlsContext>(p, bServer);
  std::lock_guard<std::mutex> guard(kept.lock);
  kept.strKey = strKey;
  kept.pContext = pContext;
  return pContext;
}

CTlsPeer PeerFrom(const tls_system::Peer& peer) {
  CTlsPeer p;
  p.bCertificate = peer.bCertificate;
  p.bVerified = peer.bVerified;
  p.strSubject = FromUtf8(peer.strSubject);
  p.strIssuer = FromUtf8(peer.strIssuer);
  p.strProblem = FromUtf8(peer.strProblem);
  p.strProtocol = FromUtf8(peer.strProtocol);
  p.strCipher = FromUtf8(peer.strCipher);
  p.bResumed = peer.bResumed;
  p.strNotResumed = FromUtf8(peer.strNotResumed);
  for (const std::string& strName : peer.names) p.astrNames.push_back(FromUtf8(strName));
  return p;
}

CString SocketFailureText(const char16_t* pszStep) {
  const int nCode = WSAGetLastError();
  if (nCode == WSAETIMEDOUT) return FormatText(u"%s: the time limit passed", pszStep);
  CString strText;
  GetSocketErrorText(nCode, strText);
  strText.TrimRight();
  return FormatText(u"%s: %d %s", pszStep, nCode, strText);
}

}  // namespace

CTlsContext::~CTlsContext() { tls_system::FreeContext(m_p); }

std::shared_ptr<CTlsContext> CTlsContext::ForServer(const CTlsSettings& settings, CString& strError) {
  if (settings.strCertificate.IsEmpty()) {
    strError = u"no server certificate is configured";
    return nullptr;
  }
  return MakeContext(true, settings, strError);
}

std::shared_ptr<CTlsContext> CTlsContext::ForClient(const CTlsSettings& settings, CString& strError) {
  if (settings.strTrustedCA.IsEmpty()) {
    strError = u"no CA is given to check the controller's certificate against";
    return nullptr;
  }
  if (settings.strCertificate.IsEmpty() && !settings.strKey.IsEmpty()) {
    strError = u"a key is given without a certificate";
    return nullptr;
  }
  return MakeContext(false, settings, strError);
}

CTlsResumption::~CTlsResumption() { tls_system::FreeSaved(m_pSaved); }

tls_system::Saved* CTlsResumption::Take(const std::shared_ptr<CTlsContext>& pContext) {
  std::lock_guard<std::mutex> guard(m_lock);
  tls_system::Saved* pSaved = m_pSaved;
  m_pSaved = nullptr;
  if (pSaved && m_pContext != pContext) {
    tls_system::FreeSaved(pSaved);
    pSaved = nullptr;
  }
  return pSaved;
}

void CTlsResumption::Keep(const std::shared_ptr<CTlsContext>& pContext, tls_system::Saved* pSaved) {
  std::lock_guard<std::mutex> guard(m_lock);
  tls_system::FreeSaved(m_pSaved);
  m_pSaved = pSaved;
  m_pContext = pSaved ? pContext : nullptr;
}

CTlsSession::CTlsSession(std::shared_ptr<CTlsContext> pContext, tls_system::Engine* pEngine, const SOCKET& s)
    : m_pContext(std::move(pContext)), m_pEngine(pEngine), m_socket(s) {
  unsigned long nNonBlocking = 1;
  ioctlsocket(m_socket, FIONBIO, &nNonBlocking);
  // A handshake is several small writes in turn from both ends; held back
  // for an acknowledgement that the other end delays, each would cost tens
  // of milliseconds.
  const DWORD dwOn = 1;
  setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&dwOn), sizeof dwOn);
}

CTlsSession::~CTlsSession() { tls_system::FreeEngine(m_pEngine); }

std::unique_ptr<CTlsSession> CTlsSession::Accept(const std::shared_ptr<CTlsContext>& pContext, const SOCKET& s,
                                                 const BYTE* pFirst, std::size_t nFirst, std::uint64_t nDeadline,
                                                 CString& strError, CTlsResumeCheck check) {
  std::string strReason;
  tls_system::Engine* pEngine = tls_system::CreateEngine(pContext->Get(), true, std::string(), strReason);
  if (!pEngine) {
    strError = FromUtf8(strReason);
    return nullptr;
  }
  if (check) {
    tls_system::SetResumeCheck(pEngine, [check = std::move(check)](const tls_system::Peer& peer, std::string& strWhy) {
      CString strText;
      const BOOL bAccepted = check(PeerFrom(peer), strText);
      strWhy = ToUtf8(strText);
      return bAccepted != FALSE;
    });
  }
  std::unique_ptr<CTlsSession> pSession(new CTlsSession(pContext, pEngine, s));
  if (nFirst > 0) {
    tls_system::PutInput(pEngine, pFirst, nFirst);
    pSession->m_nReceived = nFirst;
  }
  if (!pSession->Handshake(nDeadline, strError)) return nullptr;
  return pSession;
}

std::unique_ptr<CTlsSession> CTlsSession::Connect(const std::shared_ptr<CTlsContext>& pContext, const SOCKET& s,
                                                  const CString& strServerName, std::uint64_t nDeadline,
                                                  CString& strError, CTlsResumption* pResumption) {
  std::string strReason;
  tls_system::Engine* pEngine = tls_system::CreateEngine(pContext->Get(), false, ToUtf8(strServerName), strReason);
  if (!pEngine) {
    strError = FromUtf8(strReason);
    return nullptr;
  }
  if (pResumption) tls_system::OfferSaved(pEngine, pResumption->Take(pContext));
  std::unique_ptr<CTlsSession> pSession(new CTlsSession(pContext, pEngine, s));
  pSession->m_pResumption = pResumption;
  if (!pSession->Handshake(nDeadline, strError)) return nullptr;
  return pSession;
}

BOOL CTlsSession::Flush(std::uint64_t nDeadline, CString& strError) {
  BYTE chunk[16 * 1024];
  while (tls_system::PendingOutput(m_pEngine) > 0) {
    const std::size_t n = tls_system::TakeOutput(m_pEngine, chunk, sizeof chunk);
    if (SendAllBy(m_socket, chunk, n, nDeadline) != 0) {
      strError = SocketFailureText(u"send");
      return FALSE;
    }
  }
  return TRUE;
}

BOOL CTlsSession::Fill(std::uint64_t nDeadline, std::size_t nBudget, CString& strError) {
  if (m_nReceived >= nBudget) {
    strError.Format(u"the peer sent more than %u bytes", static_cast<DWORD>(nBudget));
    return FALSE;
  }
  BYTE chunk[16 * 1024];
  const std::size_t nRoom = nBudget - m_nReceived < sizeof chunk ? nBudget - m_nReceived : sizeof chunk;
  const int n = ReceiveSomeBy(m_socket, chunk, nRoom, nDeadline);
  if (n == SOCKET_ERROR) {
    strError = SocketFailureText(u"receive");
    return FALSE;
  }
  if (n == 0) {
    m_bPeerClosed = true;
    strError = u"the peer closed the connection";
    return FALSE;
  }
  m_nReceived += static_cast<std::size_t>(n);
  tls_system::PutInput(m_pEngine, chunk, static_cast<std::size_t>(n));
  SecureZero(chunk, static_cast<std::size_t>(n));
  return TRUE;
}

BOOL CTlsSession::Handshake(std::uint64_t nDeadline, CString& strError) {
  for (;;) {
    const tls_system::Status status = tls_system::Handshake(m_pEngine);
    if (status == tls_system::Status::kOk) {
      ReadPeer();
      // A TLS 1.3 server's last words of the handshake are its session
      // ticket, which the client does not wait for: it goes out with the
      // reply, in one send.
      if (m_pContext->IsServer() && m_peer.strProtocol.Compare(u"TLSv1.3") == 0) return TRUE;
      return Flush(nDeadline, strError);
    }
    // An alert that tells the peer why goes out before the failure returns.
    CString strSendError;
    const BOOL bFlushed = Flush(nDeadline, strSendError);
    if (status == tls_system::Status::kFailed || status == tls_system::Status::kClosed) {
      strError = FromUtf8(tls_system::ErrorText(m_pEngine));
      return FALSE;
    }
    if (!bFlushed) {
      strError = strSendError;
      return FALSE;
    }
    if (!Fill(nDeadline, kMaxHandshakeBytes, strError)) return FALSE;
  }
}

int CTlsSession::ReceiveAll(void* p, std::size_t n, std::uint64_t nDeadline, CString& strError) {
  std::size_t nGot = 0;
  while (nGot < n) {
    std::size_t nRead = 0;
    const tls_system::Status status = tls_system::Read(m_pEngine, static_cast<BYTE*>(p) + nGot, n - nGot, &nRead);
    nGot += nRead;
    if (status == tls_system::Status::kOk) continue;
    if (status == tls_system::Status::kClosed) break;
    if (status == tls_system::Status::kFailed) {
      strError = FromUtf8(tls_system::ErrorText(m_pEngine));
      return SOCKET_ERROR;
    }
    if (!Flush(nDeadline, strError)) return SOCKET_ERROR;
    if (!Fill(nDeadline, kMaxSessionBytes, strError)) {
      // A peer that closes the connection without a close_notify ends the
      // data as well; the caller sees the bytes that came.
      if (m_bPeerClosed) break;
      return SOCKET_ERROR;
    }
  }
  return static_cast<int>(nGot);
}

BOOL CTlsSession::SendAll(const void* p, std::size_t n, std::uint64_t nDeadline, CString& strError) {
  if (tls_system::Write(m_pEngine, p, n) != tls_system::Status::kOk) {
    strError = FromUtf8(tls_system::ErrorText(m_pEngine));
    return FALSE;
  }
  return Flush(nDeadline, strError);
}

void CTlsSession::Close(std::uint64_t nDeadline) {
  if (m_pResumption) m_pResumption->Keep(m_pContext, tls_system::TakeSaved(m_pEngine));
  tls_system::CloseNotify(m_pEngine);
  CString strIgnored;
  Flush(nDeadline, strIgnored);
}

void CTlsSession::ReadPeer() {
  tls_system::Peer peer;
  tls_system::GetPeer(m_pEngine, peer);
  m_peer = PeerFrom(peer);
}
