// The TLS engine on Linux: the system's OpenSSL (libssl), on memory buffers
// only. The socket stays with platform/Tls.cpp, which decides how many of
// the peer's bytes OpenSSL gets to see.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/TlsSystem.h"

namespace tls_system {

// How long a server keeps a session for its client to resume, from the
// handshake that made it (a full one, or the resumption before), and how
// many it keeps at most.
constexpr long kSessionSeconds = 3600;
constexpr std::size_t kMaxSessions = 4096;

// The sessions a server's clients may resume, in memory only and shared by
// the copies of its context. A TLS 1.3 ticket is a random reference to one
// of them and holds nothing itself (no key seals it that could open a
// recorded one). A session is taken out when its client resumes it, so
// each ticket serves once; it is dropped after kSessionSeconds, and the
// oldest go first beyond kMaxSessions. A context made again (a file of its
// settings changed) starts with none.
class SessionStore {
 public:
  ~SessionStore() {
    for (const Entry& e : m_order) SSL_SESSION_free(e.pSession);
  }

  // Keeps the session (the caller's reference).
  void Add(SSL_SESSION* pSession) {
    unsigned int nId = 0;
    const unsigned char* pId = SSL_SESSION_get_id(pSession, &nId);
    std::string id(reinterpret_cast<const char*>(pId), nId);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(m_lock);
    while (!m_order.empty() &&
           (m_order.size() >= kMaxSessions || now - m_order.front().made >= std::chrono::seconds(kSessionSeconds)))
      Drop(m_order.begin());
    if (nId == 0 || m_index.count(id) != 0) {
      SSL_SESSION_free(pSession);
      return;
    }
    m_order.push_back(Entry{pSession, now, id});
    m_index.emplace(std::move(id), std::prev(m_order.end()));
  }

  // The session of the ticket, taken out (the reference is the caller's);
  // nullptr when none is kept for it.
  SSL_SESSION* Take(const unsigned char* pId, int nId) {
    if (nId <= 0) return nullptr;
    const std::string id(reinterpret_cast<const char*>(pId), static_cast<std::size_t>(nId));
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_index.find(id);
    if (found == m_index.end()) return nullptr;
    const auto at = found->second;
    SSL_SESSION* pSession = nullptr;
    if (std::chrono::steady_clock::now() - at->made < std::chrono::seconds(kSessionSeconds)) {
      pSession = at->pSession;
      at->pSession = nullptr;
    }
    Drop(at);
    return pSession;
  }

 private:
  struct Entry {
    SSL_SESSION* pSession;
    std::chrono::steady_clock::time_point made;
    std::string id;
  };
  void Drop(std::list<Entry>::iterator at) {
    SSL_SESSION_free(at->pSession);
    m_index.erase(at->id);
    m_order.erase(at);
  }

  std::mutex m_lock;
  std::list<Entry> m_order;  // oldest first
  std::unordered_map<std::string, std::list<Entry>::iterator> m_index;
};

// Client certificates verified again at resumption, each (the session's
// own object, held here) with the time its verification stays good until:
// the CA certificates and the revocation lists are the context's and never
// change while it lives, so a result changes only with the time, at the
// first notAfter date of the certificate's chain or next update of a
// revocation list. Emptied when full.
class VerifiedCertificates {
 public:
  ~VerifiedCertificates() { Clear(); }

  bool Holds(X509* pCert, std::time_t now) {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_until.find(pCert);
    return found != m_until.end() && now < found->second;
  }

  void Add(X509* pCert, std::time_t until) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_until.size() >= kMaxSessions) Clear();
    const auto [at, bAdded] = m_until.emplace(pCert, until);
    if (bAdded) X509_up_ref(pCert);
    else at->second = until;
  }

 private:
  void Clear() {
    for (const auto& [pCert, until] : m_until) X509_free(pCert);
    m_until.clear();
  }

  std::mutex m_lock;
  std::unordered_map<X509*, std::time_t> m_until;
};

// A context is made several times over, each copy in a library context of
// its own, and the sessions take them in turn. Parsing the peer's
// certificate looks its key's decoder up under locks of the library context
// (OpenSSL 3.0 keeps no cache of them); with every connection thread on the
// same locks, a server spent more time waiting for them than in the
// handshake itself. The copies of a server share its kept sessions, so
// that a client resumes on whichever copy it meets.
struct Context {
  struct Copy {
    OSSL_LIB_CTX* pLib = nullptr;
    SSL_CTX* pCtx = nullptr;
  };
  std::vector<Copy> copies;
  std::atomic<std::size_t> nNext{0};
  bool bServer = false;
  SessionStore sessions;
  VerifiedCertificates verified;
};

struct Engine {
  SSL* pSsl = nullptr;
  BIO* pIn = nullptr;   // owned by pSsl
  BIO* pOut = nullptr;  // owned by pSsl
  Context* pContext = nullptr;
  std::size_t nCopy = 0;
  bool bServer = false;
  // The first fault the chain's verification found; X509_V_OK when none.
  long nVerifyError = X509_V_OK;
  std::string strError;
  // A server's judgement of the sessions its client offers to resume.
  ResumeCheck resumeCheck;
  bool bResumeVerified = false;
  std::string strNotResumed;
  // The session given for the client's ticket, for its hello again after a
  // HelloRetryRequest (the store gives each session once).
  SSL_SESSION* pResumed = nullptr;
  std::string strResumedId;
};

namespace {

// TLS 1.2 suites: ephemeral elliptic-curve key exchange with AES-GCM or
// ChaCha20-Poly1305 only. Every TLS 1.3 suite is of that kind already.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
// The key exchange groups, our own and not the system's defaults (a
// system may prefer P-384, whose arithmetic here is generic and costs
// several times a whole handshake of X25519). Every TLS 1.3 peer has
// P-256; a client that offers only a share of another group is asked
// again (HelloRetryRequest) for one of these.
constexpr const char* kGroups = "X25519:P-256";

int EngineIndex() {
  static const int nIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return nIndex;
}

Engine* EngineOf(SSL* pSsl) { return pSsl ? static_cast<Engine*>(SSL_get_ex_data(pSsl, EngineIndex())) : nullptr; }


// OpenSSL's queue of errors, the last one as text, and the queue emptied.
std::string TakeErrors(const char* pszDefault) {
  unsigned long nLast = 0;
  while (unsigned long n = ERR_get_error()) nLast = n;
  if (nLast == 0) return pszDefault;
  char buf[256];
  ERR_error_string_n(nLast, buf, sizeof buf);
  return buf;
}

// An encrypted key is never asked for at a terminal: it fails to load.
int NoPassword(char*, int, int, void*) { return 0; }

// A server lets the handshake finish whatever the client's chain is, and
// keeps the first fault for the caller to judge; a client fails it.
int VerifyCallback(int nOk, X509_STORE_CTX* pStore) {
  Engine* p = EngineOf(static_cast<SSL*>(X509_STORE_CTX_get_ex_data(pStore, SSL_get_ex_data_X509_STORE_CTX_idx())));
  if (!p) return nOk;
  if (!nOk && p->nVerifyError == X509_V_OK) p->nVerifyError = X509_STORE_CTX_get_error(pStore);
  return p->bServer ? 1 : nOk;
}

std::string NameText(X509_NAME* pName);
void ReadNames(X509* pCert, std::vector<std::string>& names);

// The client certificate of a session verified again, now, against the CA
// and the revocation lists of the context, for the purpose and with the
// parameters the handshake verifies it with (or the result of that kept
// while it cannot have changed). X509_V_OK or the fault.
long VerifyAgain(Engine* p, X509* pCert) {
  const std::time_t now = std::time(nullptr);
  if (p->pContext->verified.Holds(pCert, now)) return X509_V_OK;
  X509_STORE_CTX* pStore = X509_STORE_CTX_new_ex(p->pContext->copies[p->nCopy].pLib, nullptr);
  if (!pStore) return X509_V_ERR_OUT_OF_MEM;
  X509_STORE* pTrust = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(p->pSsl));
  long nError = X509_V_ERR_UNSPECIFIED;
  if (X509_STORE_CTX_init(pStore, pTrust, pCert, nullptr) == 1 &&
      X509_STORE_CTX_set_default(pStore, "ssl_client") == 1 &&
      X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(pStore), SSL_get0_param(p->pSsl)) == 1) {
    if (X509_verify_cert(pStore) == 1) nError = X509_V_OK;
    else if (X509_STORE_CTX_get_error(pStore) != X509_V_OK) nError = X509_STORE_CTX_get_error(pStore);
  }
  if (nError == X509_V_OK) {
    // Good until the first date that would change the result.
    long nLeft = std::numeric_limits<long>::max();
    auto Until = [&](const ASN1_TIME* pTime) {
      int nDays = 0, nSeconds = 0;
      if (!pTime || ASN1_TIME_diff(&nDays, &nSeconds, nullptr, pTime) != 1) {
        nLeft = 0;
        return;
      }
      nLeft = std::min(nLeft, static_cast<long>(nDays) * 86400 + nSeconds);
    };
    STACK_OF(X509)* pChain = X509_STORE_CTX_get0_chain(pStore);
    for (int i = 0; i < sk_X509_num(pChain); ++i) Until(X509_get0_notAfter(sk_X509_value(pChain, i)));
    X509_STORE_lock(pTrust);
    STACK_OF(X509_OBJECT)* pObjects = X509_STORE_get0_objects(pTrust);
    for (int i = 0; i < sk_X509_OBJECT_num(pObjects); ++i) {
      if (X509_CRL* pCrl = X509_OBJECT_get0_X509_CRL(sk_X509_OBJECT_value(pObjects, i)))
        if (X509_CRL_get0_nextUpdate(pCrl)) Until(X509_CRL_get0_nextUpdate(pCrl));
    }
    X509_STORE_unlock(pTrust);
    if (nLeft > 0) p->pContext->verified.Add(pCert, now + static_cast<std::time_t>(nLeft));
  }
  X509_STORE_CTX_free(pStore);
  ERR_clear_error();
  return nError;
}

// Why a session a client offers may not be resumed; empty when it may.
std::string ResumeRefusal(Engine* p, SSL_SESSION* pSession) {
  if (SSL_SESSION_get_protocol_version(pSession) != TLS1_3_VERSION) return "it is not a TLS 1.3 session";
  const long nAge = static_cast<long>(std::time(nullptr)) - static_cast<long>(SSL_SESSION_get_time(pSession));
  if (nAge < 0 || nAge > SSL_SESSION_get_timeout(pSession)) return "the session has expired";
  X509* pCert = SSL_SESSION_get0_peer(pSession);
  if (!pCert) return "it has no client certificate";
  Peer peer;
  peer.bCertificate = true;
  peer.strSubject = NameText(X509_get_subject_name(pCert));
  peer.strIssuer = NameText(X509_get_issuer_name(pCert));
  ReadNames(pCert, peer.names);
  const long nError = VerifyAgain(p, pCert);
  if (nError != X509_V_OK) return "certificate " + peer.strSubject + ": " + X509_verify_cert_error_string(nError);
  peer.bVerified = true;
  peer.bResumed = true;
  std::string strWhy;
  if (!p->resumeCheck) return "resumption is not enabled here";
  if (!p->resumeCheck(peer, strWhy)) return "certificate " + peer.strSubject + ": " + strWhy;
  return std::string();
}

// A server's session after its handshake: kept for resumption when it is
// a TLS 1.3 session with a verified client certificate (TLS 1.2 resumes
// without a new key exchange, and so without forward secrecy). 1 when the
// reference is kept.
int SessionMade(SSL* pSsl, SSL_SESSION* pSession) {
  Engine* p = EngineOf(pSsl);
  if (!p || !p->pContext || SSL_SESSION_get_protocol_version(pSession) != TLS1_3_VERSION ||
      !SSL_SESSION_get0_peer(pSession) || p->nVerifyError != X509_V_OK || SSL_get_verify_result(pSsl) != X509_V_OK)
    return 0;
  p->pContext->sessions.Add(pSession);
  return 1;
}

// The session of a ticket the client offers: believed only once its
// certificate has been checked again; otherwise nullptr, and the client
// makes a full handshake.
SSL_SESSION* SessionWanted(SSL* pSsl, const unsigned char* pId, int nId, int* pnCopy) {
  *pnCopy = 0;
  Engine* p = EngineOf(pSsl);
  if (!p || !p->pContext || SSL_version(pSsl) != TLS1_3_VERSION || nId <= 0) return nullptr;
  std::string id(reinterpret_cast<const char*>(pId), static_cast<std::size_t>(nId));
  if (p->pResumed && id == p->strResumedId) {
    *pnCopy = 1;
    return p->pResumed;
  }
  SSL_SESSION* pSession = p->pContext->sessions.Take(pId, nId);
  if (!pSession) {
    p->strNotResumed =
        "no session is kept for its ticket (used already, expired, or made before the TLS files changed or the "
        "controller started)";
    return nullptr;
  }
  std::string strWhy = ResumeRefusal(p, pSession);
  if (!strWhy.empty()) {
    p->strNotResumed = std::move(strWhy);
    SSL_SESSION_free(pSession);
    return nullptr;
  }
  p->bResumeVerified = true;
  p->strNotResumed.clear();
  SSL_SESSION_free(p->pResumed);
  SSL_SESSION_up_ref(pSession);
  p->pResumed = pSession;
  p->strResumedId = std::move(id);
  return pSession;
}

bool LoadCrls(X509_STORE* pStore, const std::string& strFile, std::string& strError) {
  BIO* pBio = BIO_new_file(strFile.c_str(), "r");
  if (!pBio) {
    strError = "the revocation list " + strFile + " cannot be read";
    return false;
  }
  int nCount = 0;
  while (X509_CRL* pCrl = PEM_read_bio_X509_CRL(pBio, nullptr, NoPassword, nullptr)) {
    X509_STORE_add_crl(pStore, pCrl);
    X509_CRL_free(pCrl);
    ++nCount;
  }
  BIO_free(pBio);
  ERR_clear_error();
  if (nCount == 0) {
    strError = "the file " + strFile + " holds no revocation list";
    return false;
  }
  X509_STORE_set_flags(pStore, X509_V_FLAG_CRL_CHECK);
  return true;
}

bool Configure(SSL_CTX* pCtx, bool bServer, const Files& files, std::string& strError) {
  SSL_CTX_set_min_proto_version(pCtx, TLS1_2_VERSION);
  SSL_CTX_set_options(pCtx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (bServer) {
    // Sessions resume from the server's own store (above) only: no TLS 1.2
    // tickets (SSL_OP_NO_TICKET), TLS 1.3 tickets that refer to a kept
    // session, no early data. A resumption makes a new key exchange all the
    // same: without SSL_OP_ALLOW_NO_DHE_KEX a client that offers the
    // ticket's key alone (psk_ke) makes a full handshake.
    static const unsigned char kSessionContext[] = "credflow-client-port";
    SSL_CTX_set_options(pCtx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(pCtx,
                                   SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL | SSL_SESS_CACHE_NO_AUTO_CLEAR);
    SSL_CTX_sess_set_new_cb(pCtx, SessionMade);
    SSL_CTX_sess_set_get_cb(pCtx, SessionWanted);
    SSL_CTX_set_num_tickets(pCtx, 1);
    SSL_CTX_set_timeout(pCtx, kSessionSeconds);
    if (SSL_CTX_set_session_id_context(pCtx, kSessionContext, sizeof kSessionContext - 1) != 1) {
      strError = TakeErrors("the sessions cannot be set up");
      return false;
    }
  } else {
    SSL_CTX_set_session_cache_mode(pCtx, SSL_SESS_CACHE_OFF);
  }
  SSL_CTX_set_default_passwd_cb(pCtx, NoPassword);
  if (SSL_CTX_set_cipher_list(pCtx, kTls12Ciphers) != 1 || SSL_CTX_set_ciphersuites(pCtx, kTls13Suites) != 1 ||
      SSL_CTX_set1_groups_list(pCtx, kGroups) != 1) {
    strError = TakeErrors("the cipher suites or key exchange groups cannot be set");
    return false;
  }
  if (!files.strCertificate.empty()) {
    if (files.strKey.empty()) {
      strError = "no key file is given for the certificate " + files.strCertificate;
      return false;
    }
    if (SSL_CTX_use_certificate_chain_file(pCtx, files.strCertificate.c_str()) != 1) {
      strError = "the certificate " + files.strCertificate + " cannot be used: " + TakeErrors("unreadable");
      return false;
    }
    if (SSL_CTX_use_PrivateKey_file(pCtx, files.strKey.c_str(), SSL_FILETYPE_PEM) != 1) {
      strError = "the key " + files.strKey + " cannot be used: " + TakeErrors("unreadable");
      return false;
    }
    if (SSL_CTX_check_private_key(pCtx) != 1) {
      strError = "the key " + files.strKey + " does not belong to the certificate " + files.strCertificate;
      ERR_clear_error();
      return false;
    }
  }
  if (!files.strTrustedCA.empty()) {
    if (SSL_CTX_load_verify_locations(pCtx, files.strTrustedCA.c_str(), nullptr) != 1) {
      strError = "the CA file " + files.strTrustedCA + " cannot be used: " + TakeErrors("unreadable");
      return false;
    }
    if (bServer) {
      // The clients are told which CA their certificate must come from.
      if (STACK_OF(X509_NAME)* pNames = SSL_load_client_CA_file(files.strTrustedCA.c_str()))
        SSL_CTX_set_client_CA_list(pCtx, pNames);
      ERR_clear_error();
    }
  }
  if (!files.strCrl.empty() && !LoadCrls(SSL_CTX_get_cert_store(pCtx), files.strCrl, strError)) return false;
  // OpenSSL 3.0 works out a certificate's extensions at their first use and
  // keeps them in the certificate, under a lock that later readers do not
  // take. Done here, before any session shares the context, that write
  // never meets a reader.
  STACK_OF(X509_OBJECT)* pObjects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(pCtx));
  for (int i = 0; i < sk_X509_OBJECT_num(pObjects); ++i) {
    if (X509* pCert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(pObjects, i))) X509_check_purpose(pCert, -1, 0);
  }
  if (X509* pOwn = SSL_CTX_get0_certificate(pCtx)) X509_check_purpose(pOwn, -1, 0);
  STACK_OF(X509)* pChain = nullptr;
  if (SSL_CTX_get0_chain_certs(pCtx, &pChain) == 1) {
    for (int i = 0; i < sk_X509_num(pChain); ++i) X509_check_purpose(sk_X509_value(pChain, i), -1, 0);
  }
  SSL_CTX_set_verify(pCtx, SSL_VERIFY_PEER | (bServer ? SSL_VERIFY_CLIENT_ONCE : 0), VerifyCallback);
  SSL_CTX_set_verify_depth(pCtx, 8);
  return true;
}

bool IsDottedAddress(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

std::string NameText(X509_NAME* pName) {
  if (!pName) return std::string();
  BIO* pBio = BIO_new(BIO_s_mem());
  if (!pBio) return std::string();
  // One line, "CN=dc01, O=Corp": control characters escaped, UTF-8 as it is.
  const unsigned long nFlags = (XN_FLAG_ONELINE & ~XN_FLAG_SPC_EQ & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;
  X509_NAME_print_ex(pBio, pName, 0, nFlags);
  char* pData = nullptr;
  const long n = BIO_get_mem_data(pBio, &pData);
  std::string s(pData ? pData : "", n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(pBio);
  return s;
}

void AddText(std::vector<std::string>& names, const ASN1_STRING* pText) {
  unsigned char* pUtf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&pUtf8, pText);
  if (n > 0) {
    std::string s(reinterpret_cast<char*>(pUtf8), static_cast<size_t>(n));
    // A name with a zero byte inside can only be a forgery of another name.
    if (s.find('\0') == std::string::npos) names.push_back(std::move(s));
  }
  OPENSSL_free(pUtf8);
}

void ReadNames(X509* pCert, std::vector<std::string>& names) {
  X509_NAME* pSubject = X509_get_subject_name(pCert);
  for (int i = -1; (i = X509_NAME_get_index_by_NID(pSubject, NID_commonName, i)) >= 0;)
    AddText(names, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(pSubject, i)));
  auto* pAlt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(pCert, NID_subject_alt_name, nullptr, nullptr));
  if (!pAlt) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(pAlt); ++i) {
    const GENERAL_NAME* pName = sk_GENERAL_NAME_value(pAlt, i);
    if (pName->type == GEN_DNS) AddText(names, pName->d.dNSName);
  }
  GENERAL_NAMES_free(pAlt);
}

Status Failed(Engine* p, int nResult, const char* pszStep) {
  const int nError = SSL_get_error(p->pSsl, nResult);
  switch (nError) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      return Status::kWantInput;
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      p->strError = "the peer ended the TLS session";
      return Status::kClosed;
    default:
      break;
  }
  std::string strReason = TakeErrors("the peer's data are not TLS");
  if (!p->bServer && p->nVerifyError != X509_V_OK)
    strReason = std::string("the controller's certificate is not accepted: ") +
                X509_verify_cert_error_string(p->nVerifyError);
  p->strError = std::string(pszStep) + ": " + strReason;
  return Status::kFailed;
}

}  // namespace

std::string FileIdentity(const std::string& strPath) {
  struct stat st;
  if (::stat(strPath.c_str(), &st) != 0) return std::string();
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// How many copies a server's context has: enough that the connection
// threads of a busy controller seldom meet on one. A client makes one
// session at a time and has one.
constexpr std::size_t kServerCopies = 8;

void FreeContext(Context* p) {
  if (!p) return;
  for (const Context::Copy& copy : p->copies) {
    SSL_CTX_free(copy.pCtx);
    OSSL_LIB_CTX_free(copy.pLib);
  }
  delete p;
}

Context* CreateContext(bool bServer, const Files& files, std::string& strError) {
  ERR_clear_error();
  auto* p = new Context;
  p->bServer = bServer;
  const std::size_t nCopies = bServer ? kServerCopies : 1;
  for (std::size_t i = 0; i < nCopies; ++i) {
    Context::Copy copy;
    // The client's one copy stays in the process's own library context.
    if (bServer && !(copy.pLib = OSSL_LIB_CTX_new())) {
      strError = TakeErrors("no TLS library context could be made");
      FreeContext(p);
      return nullptr;
    }
    copy.pCtx = SSL_CTX_new_ex(copy.pLib, nullptr, bServer ? TLS_server_method() : TLS_client_method());
    if (!copy.pCtx) {
      OSSL_LIB_CTX_free(copy.pLib);
      strError = TakeErrors("no TLS context could be made");
      FreeContext(p);
      return nullptr;
    }
    p->copies.push_back(copy);
    if (!Configure(copy.pCtx, bServer, files, strError)) {
      FreeContext(p);
      return nullptr;
    }
  }
  return p;
}

Engine* CreateEngine(Context* pContext, bool bServer, const std::string& strServerName, std::string& strError) {
  ERR_clear_error();
  auto* p = new Engine;
  p->bServer = bServer;
  p->pContext = pContext;
  p->nCopy = pContext->nNext.fetch_add(1, std::memory_order_relaxed) % pContext->copies.size();
  p->pSsl = SSL_new(pContext->copies[p->nCopy].pCtx);
  p->pIn = BIO_new(BIO_s_mem());
  p->pOut = BIO_new(BIO_s_mem());
  if (!p->pSsl || !p->pIn || !p->pOut) {
    BIO_free(p->pIn);
    BIO_free(p->pOut);
    SSL_free(p->pSsl);
    delete p;
    strError = TakeErrors("no TLS session could be made");
    return nullptr;
  }
  // An empty input buffer means "wait for more", not the end.
  BIO_set_mem_eof_return(p->pIn, -1);
  SSL_set_bio(p->pSsl, p->pIn, p->pOut);
  SSL_set_ex_data(p->pSsl, EngineIndex(), p);
  if (bServer) {
    SSL_set_accept_state(p->pSsl);
  } else {
    SSL_set_connect_state(p->pSsl);
    X509_VERIFY_PARAM* pParam = SSL_get0_param(p->pSsl);
    const bool bAddress = IsDottedAddress(strServerName);
    const int nSet = bAddress ? X509_VERIFY_PARAM_set1_ip_asc(pParam, strServerName.c_str())
                              : X509_VERIFY_PARAM_set1_host(pParam, strServerName.c_str(), strServerName.size());
    if (!bAddress) SSL_set_tlsext_host_name(p->pSsl, strServerName.c_str());
    if (nSet != 1) {
      strError = "'" + strServerName + "' cannot be checked against a certificate";
      FreeEngine(p);
      return nullptr;
    }
  }
  return p;
}

void FreeEngine(Engine* p) {
  if (!p) return;
  SSL_free(p->pSsl);
  SSL_SESSION_free(p->pResumed);
  delete p;
}

void PutInput(Engine* p, const void* pData, std::size_t n) {
  if (n > 0) BIO_write(p->pIn, pData, static_cast<int>(n));
}

std::size_t PendingOutput(Engine* p) { return BIO_ctrl_pending(p->pOut); }

std::size_t TakeOutput(Engine* p, void* pData, std::size_t n) {
  const int k = BIO_read(p->pOut, pData, static_cast<int>(n));
  return k > 0 ? static_cast<std::size_t>(k) : 0;
}

Status Handshake(Engine* p) {
  ERR_clear_error();
  const int r = SSL_do_handshake(p->pSsl);
  return r == 1 ? Status::kOk : Failed(p, r, "handshake");
}

Status Read(Engine* p, void* pData, std::size_t n, std::size_t* pnRead) {
  *pnRead = 0;
  ERR_clear_error();
  std::size_t nRead = 0;
  const int r = SSL_read_ex(p->pSsl, pData, n, &nRead);
  if (r == 1) {
    *pnRead = nRead;
    return Status::kOk;
  }
  return Failed(p, r, "receive");
}

Status Write(Engine* p, const void* pData, std::size_t n) {
  ERR_clear_error();
  std::size_t nWritten = 0;
  const int r = SSL_write_ex(p->pSsl, pData, n, &nWritten);
  if (r == 1 && nWritten == n) return Status::kOk;
  const Status status = Failed(p, r, "send");
  return status == Status::kOk ? Status::kFailed : status;
}

void CloseNotify(Engine* p) {
  ERR_clear_error();
  SSL_shutdown(p->pSsl);
  ERR_clear_error();
}

std::string ErrorText(Engine* p) { return p->strError.empty() ? std::string("TLS failed") : p->strError; }

void GetPeer(Engine* p, Peer& peer) {
  peer = Peer();
  peer.strProtocol = SSL_get_version(p->pSsl);
  if (const char* pszCipher = SSL_get_cipher_name(p->pSsl)) peer.strCipher = pszCipher;
  peer.bResumed = SSL_session_reused(p->pSsl) == 1;
  if (!peer.bResumed) peer.strNotResumed = p->strNotResumed;
  X509* pCert = SSL_get1_peer_certificate(p->pSsl);
  if (!pCert) return;
  peer.bCertificate = true;
  peer.strSubject = NameText(X509_get_subject_name(pCert));
  peer.strIssuer = NameText(X509_get_issuer_name(pCert));
  ReadNames(pCert, peer.names);
  const long nResult = SSL_get_verify_result(p->pSsl);
  const long nError = p->nVerifyError != X509_V_OK ? p->nVerifyError : nResult;
  // A server's resumed session was verified again when its client
  // offered it; the result kept in the session is of its first handshake.
  peer.bVerified = p->bServer && peer.bResumed ? p->bResumeVerified : nError == X509_V_OK;
  if (!peer.bVerified)
    peer.strProblem = nError != X509_V_OK ? X509_verify_cert_error_string(nError) : "not verified again";
  X509_free(pCert);
}

void SetResumeCheck(Engine* p, ResumeCheck check) { p->resumeCheck = std::move(check); }

struct Saved {
  SSL_SESSION* pSession = nullptr;
};

Saved* TakeSaved(Engine* p) {
  if (p->bServer) return nullptr;
  SSL_SESSION* pSession = SSL_get1_session(p->pSsl);
  if (!pSession) return nullptr;
  // Only a TLS 1.3 session resumes with a key exchange of its own.
  if (SSL_SESSION_is_resumable(pSession) != 1 || SSL_SESSION_get_protocol_version(pSession) != TLS1_3_VERSION) {
    SSL_SESSION_free(pSession);
    return nullptr;
  }
  return new Saved{pSession};
}

void OfferSaved(Engine* p, Saved* pSaved) {
  if (!pSaved) return;
  if (!p->bServer) SSL_set_session(p->pSsl, pSaved->pSession);
  FreeSaved(pSaved);
}

void FreeSaved(Saved* p) {
  if (!p) return;
  SSL_SESSION_free(p->pSession);
  delete p;
}

}  // namespace tls_system
