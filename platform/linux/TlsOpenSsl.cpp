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

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/TlsSystem.h"

namespace tls_system {

// A context is made several times over, each copy in a library context of
// its own, and the sessions take them in turn. Parsing the peer's
// certificate looks its key's decoder up under locks of the library context
// (OpenSSL 3.0 keeps no cache of them); with every connection thread on the
// same locks, a server spent more time waiting for them than in the
// handshake itself.
struct Context {
  struct Copy {
    OSSL_LIB_CTX* pLib = nullptr;
    SSL_CTX* pCtx = nullptr;
  };
  std::vector<Copy> copies;
  std::atomic<std::size_t> nNext{0};
  bool bServer = false;
};

struct Engine {
  SSL* pSsl = nullptr;
  BIO* pIn = nullptr;   // owned by pSsl
  BIO* pOut = nullptr;  // owned by pSsl
  bool bServer = false;
  // The first fault the chain's verification found; X509_V_OK when none.
  long nVerifyError = X509_V_OK;
  std::string strError;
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
  SSL* pSsl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(pStore, SSL_get_ex_data_X509_STORE_CTX_idx()));
  Engine* p = pSsl ? static_cast<Engine*>(SSL_get_ex_data(pSsl, EngineIndex())) : nullptr;
  if (!p) return nOk;
  if (!nOk && p->nVerifyError == X509_V_OK) p->nVerifyError = X509_STORE_CTX_get_error(pStore);
  return p->bServer ? 1 : nOk;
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
  SSL_CTX_set_options(pCtx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET |
                                SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_session_cache_mode(pCtx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(pCtx, 0);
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
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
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
  const std::size_t nCopy = pContext->nNext.fetch_add(1, std::memory_order_relaxed) % pContext->copies.size();
  p->pSsl = SSL_new(pContext->copies[nCopy].pCtx);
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
  X509* pCert = SSL_get1_peer_certificate(p->pSsl);
  if (!pCert) return;
  peer.bCertificate = true;
  peer.strSubject = NameText(X509_get_subject_name(pCert));
  peer.strIssuer = NameText(X509_get_issuer_name(pCert));
  ReadNames(pCert, peer.names);
  const long nResult = SSL_get_verify_result(p->pSsl);
  const long nError = p->nVerifyError != X509_V_OK ? p->nVerifyError : nResult;
  peer.bVerified = nError == X509_V_OK;
  if (!peer.bVerified) peer.strProblem = X509_verify_cert_error_string(nError);
  X509_free(pCert);
}

}  // namespace tls_system
