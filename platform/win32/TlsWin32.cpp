// The TLS engine on Windows: Schannel through SSPI, on memory buffers only,
// as OpenSSL is on Linux.
//
// Both sides take Schannel's credentials with TLS 1.2 and 1.3 and strong
// ciphers only; a session that did not agree on an ephemeral key exchange
// with an AEAD cipher is closed after its handshake. The certificates of
// the peer are verified by this program itself against the CA file (PEM),
// since Schannel would verify against the system's roots
// (TlsCertWin32.cpp).
//
// The client takes its own certificate, if any, from the machine's "My"
// store by its thumbprint, and checks the controller's: signed by a
// certificate of the CA file, both in date, and the name it connects to
// among its DNS names or IP addresses.
//
// The server (the controller) takes its certificate and private key from
// the machine's "My" store by the thumbprint in "Settings
// strTlsCertificate": Schannel uses a key only where the system keeps it,
// so a PEM key file is not used here. It asks every client for a
// certificate (mutual authentication) and lets the handshake finish with
// or without one; the caller judges the certificate's chain to the CA
// file, the revocation lists, the dates and the names. A system whose
// Schannel has no server side (AcceptSecurityContext unsupported, as in
// some emulations of the system) is found when the context is made: the
// context then fails with that reason, and the controller refuses TLS
// clients instead of serving them plain.
//
// The security library is loaded at run time, as for the NTLM checks: its
// calls are those of its function table (InitSecurityInterfaceW), and a
// program that never speaks TLS never loads it.
#define SECURITY_WIN32
// The newer credentials (SCH_CREDENTIALS), with which Schannel offers TLS 1.3.
#define SCHANNEL_USE_BLACKLISTS
#include <windows.h>
// windows.h first: the others need its types.
#include <subauth.h>
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/TlsSystem.h"
#include "platform/win32/TlsCertWin32.h"
#include "platform/win32/TlsWin32.h"

namespace tls_system {

struct Context {
  bool bServer = false;
  CredHandle cred{};
  bool bCred = false;
  HCERTSTORE hTrusted = nullptr;    // the CA file's certificates, or none (a server without a CA file)
  HCERTSTORE hCrls = nullptr;       // the revocation lists, or none
  PCCERT_CONTEXT pCert = nullptr;   // this end's certificate, or none
};

struct Engine {
  Context* pContext = nullptr;
  bool bServer = false;
  CtxtHandle ctx{};
  bool bCtx = false;
  bool bDone = false;
  std::wstring strServerName;
  std::string strServerNameUtf8;
  std::string input;   // bytes of the peer not yet used
  std::string output;  // bytes for the peer
  std::string plain;   // deciphered bytes not yet read
  SecPkgContext_StreamSizes sizes{};
  std::string strError;
  Peer peer;
};

namespace {

constexpr const char* kNoServerSide =
    "this system's Schannel has no TLS server side (AcceptSecurityContext is not supported)";

// The function table of the security library, loaded once; nullptr when it
// cannot be loaded.
std::atomic<PSecurityFunctionTableW> g_pTestTable{nullptr};

PSecurityFunctionTableW Sspi() {
  if (PSecurityFunctionTableW pTest = g_pTestTable.load()) return pTest;
  static PSecurityFunctionTableW pTable = []() -> PSecurityFunctionTableW {
    HMODULE h = ::LoadLibraryW(L"secur32.dll");
    if (!h) return nullptr;
    auto pInit = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(
        reinterpret_cast<void*>(::GetProcAddress(h, "InitSecurityInterfaceW")));
    return pInit ? pInit() : nullptr;
  }();
  return pTable;
}

std::string Narrow(const wchar_t* p) { return tls_system::Narrow(p, wcslen(p)); }

std::string StatusText(const char* pszStep, SECURITY_STATUS status) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s: Schannel status 0x%08lX", pszStep, static_cast<unsigned long>(status));
  return buf;
}

bool SameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The controller's certificate against the CA file and the name connected
// to. An empty text when it passes, else why not.
std::string VerifyServer(Engine* p, PCCERT_CONTEXT pCert) {
  if (::CertVerifyTimeValidity(nullptr, pCert->pCertInfo) != 0) return "the controller's certificate is not in date";
  PCCERT_CONTEXT pIssuer = nullptr;
  bool bSigned = false;
  while ((pIssuer = ::CertFindCertificateInStore(p->pContext->hTrusted, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME,
                                                 &pCert->pCertInfo->Issuer, pIssuer)) != nullptr) {
    if (::CertVerifyTimeValidity(nullptr, pIssuer->pCertInfo) == 0 &&
        ::CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                                            const_cast<CERT_CONTEXT*>(pCert), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                                            const_cast<CERT_CONTEXT*>(pIssuer), 0, nullptr)) {
      bSigned = true;
      ::CertFreeCertificateContext(pIssuer);
      break;
    }
  }
  if (!bSigned) return "the controller's certificate is not signed by a CA of the CA file";
  std::vector<std::string> dns, ips;
  AlternativeNames(pCert, dns, ips);
  for (const std::string& s : ips)
    if (s == p->strServerNameUtf8) return std::string();
  for (const std::string& s : dns)
    if (SameNoCase(s, p->strServerNameUtf8)) return std::string();
  return "the controller's certificate does not name " + p->strServerNameUtf8;
}

// A session must be TLS 1.2 or 1.3, and a TLS 1.2 suite one of ephemeral
// elliptic-curve exchange with GCM or ChaCha20-Poly1305 (every TLS 1.3
// suite is of that kind). Credentials cannot say so on every version of
// the system; what the handshake agreed on is checked here, and anything
// the system does not tell counts as failing.
std::string CheckSessionTerms(Engine* p) {
  SecPkgContext_ConnectionInfo info{};
  if (Sspi()->QueryContextAttributesW(&p->ctx, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK)
    return "the session's protocol is not known";
  SecPkgContext_CipherInfo cipher{};
  cipher.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
  if (Sspi()->QueryContextAttributesW(&p->ctx, SECPKG_ATTR_CIPHER_INFO, &cipher) != SEC_E_OK)
    return "the session's cipher suite is not known";
  const std::string strSuite = Narrow(cipher.szCipherSuite);
  p->peer.strCipher = strSuite;
  if (info.dwProtocol & SP_PROT_TLS1_3) {
    p->peer.strProtocol = "TLSv1.3";
    return std::string();
  }
  const std::string strPeer = p->bServer ? "the client agreed on " : "the controller chose ";
  if (!(info.dwProtocol & SP_PROT_TLS1_2)) return strPeer + "a protocol older than TLS 1.2";
  p->peer.strProtocol = "TLSv1.2";
  const bool bEphemeral = strSuite.rfind("TLS_ECDHE_", 0) == 0;
  const bool bAead = strSuite.find("_GCM_") != std::string::npos ||
                     strSuite.find("_CHACHA20_POLY1305") != std::string::npos;
  if (!bEphemeral || !bAead) return strPeer + strSuite + ", not an ephemeral exchange with an AEAD cipher";
  return std::string();
}

void TakeExtra(Engine* p, const SecBuffer& extra) {
  if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0 && extra.cbBuffer <= p->input.size()) {
    p->input.erase(0, p->input.size() - extra.cbBuffer);
    return;
  }
  p->input.clear();
}

void AppendOutput(Engine* p, SecBuffer& token) {
  if (token.pvBuffer && token.cbBuffer > 0) p->output.append(static_cast<char*>(token.pvBuffer), token.cbBuffer);
  if (token.pvBuffer) Sspi()->FreeContextBuffer(token.pvBuffer);
  token.pvBuffer = nullptr;
}

// The buffers of one handshake call: the peer's bytes in (and what of them
// is left over), a token and an alert out.
struct CHandshakeBuffers {
  explicit CHandshakeBuffers(std::string& input)
      : in{{static_cast<unsigned long>(input.size()), SECBUFFER_TOKEN, input.data()}, {0, SECBUFFER_EMPTY, nullptr}} {}
  CHandshakeBuffers(const CHandshakeBuffers&) = delete;
  CHandshakeBuffers& operator=(const CHandshakeBuffers&) = delete;

  SecBuffer in[2];
  SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
  SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 2, out};
};

// Whether the system's Schannel can be a server at all: a hello of its own
// client, made in memory, offered to the server's credentials. Only a
// server side that is missing counts; anything else is left to the real
// handshakes, which report it.
bool HasServerSide(CredHandle& server) {
  SCHANNEL_CRED clientCred{};
  clientCred.dwVersion = SCHANNEL_CRED_VERSION;
  clientCred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  clientCred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  CredHandle client{};
  TimeStamp expiry{};
  if (Sspi()->AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                        &clientCred, nullptr, nullptr, &client, &expiry) != SEC_E_OK)
    return true;
  CtxtHandle clientCtx{};
  SecBuffer hello{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc helloDesc{SECBUFFER_VERSION, 1, &hello};
  DWORD dwAttrs = 0;
  const SECURITY_STATUS clientStatus = Sspi()->InitializeSecurityContextW(
      &client, nullptr, const_cast<wchar_t*>(L"localhost"),
      ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_CONFIDENTIALITY, 0, 0,
      nullptr, 0, &clientCtx, &helloDesc, &dwAttrs, &expiry);
  bool bHasServer = true;
  if (clientStatus == SEC_I_CONTINUE_NEEDED && hello.pvBuffer && hello.cbBuffer > 0) {
    std::string helloBytes(static_cast<const char*>(hello.pvBuffer), hello.cbBuffer);
    CHandshakeBuffers b(helloBytes);
    CtxtHandle serverCtx{};
    const SECURITY_STATUS serverStatus =
        Sspi()->AcceptSecurityContext(&server, nullptr, &b.inDesc, ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM, 0,
                                      &serverCtx, &b.outDesc, &dwAttrs, &expiry);
    bHasServer = serverStatus != SEC_E_UNSUPPORTED_FUNCTION;
    for (SecBuffer& out : b.out) {
      if (out.pvBuffer) Sspi()->FreeContextBuffer(out.pvBuffer);
    }
    if (serverStatus == SEC_E_OK || serverStatus == SEC_I_CONTINUE_NEEDED) Sspi()->DeleteSecurityContext(&serverCtx);
  }
  if (hello.pvBuffer) Sspi()->FreeContextBuffer(hello.pvBuffer);
  if (clientStatus == SEC_E_OK || clientStatus == SEC_I_CONTINUE_NEEDED) Sspi()->DeleteSecurityContext(&clientCtx);
  Sspi()->FreeCredentialsHandle(&client);
  return bHasServer;
}

// The trusted CA certificates and the revocation lists of the files, into
// the context. A file that is named must be read and hold what it should.
bool LoadTrust(Context* p, const Files& files, bool bCaRequired, std::string& strError) {
  if (!files.strTrustedCA.empty() || bCaRequired) {
    p->hTrusted = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    const int nCAs = p->hTrusted ? LoadPemCertificates(files.strTrustedCA, p->hTrusted) : -1;
    if (nCAs <= 0) {
      strError = nCAs < 0 ? "the CA file " + files.strTrustedCA + " cannot be read"
                          : "the CA file " + files.strTrustedCA + " holds no certificate";
      return false;
    }
  }
  if (!files.strCrl.empty()) {
    p->hCrls = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    const int nCrls = p->hCrls ? LoadPemCrls(files.strCrl, p->hCrls) : -1;
    if (nCrls <= 0) {
      strError = nCrls < 0 ? "the revocation list " + files.strCrl + " cannot be read"
                           : "the file " + files.strCrl + " holds no revocation list";
      return false;
    }
  }
  return true;
}

// The controller's certificate of the machine's store, with a private key
// this account may use.
bool LoadServerCertificate(Context* p, const Files& files, std::string& strError) {
  BYTE hash[20];
  if (!ParseThumbprint(files.strCertificate, hash)) {
    strError = "on Windows the controller's certificate is the thumbprint (40 hexadecimal digits) of a certificate "
               "in the machine's \"My\" store, not " + files.strCertificate;
    return false;
  }
  p->pCert = FindMachineCertificate(hash);
  if (!p->pCert) {
    strError = "no certificate with the thumbprint " + files.strCertificate + " is in the machine's \"My\" store";
    return false;
  }
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hKey = 0;
  DWORD dwKeySpec = 0;
  BOOL bFree = FALSE;
  // Cached: the certificate's context keeps the key and frees it with itself.
  if (!::CryptAcquireCertificatePrivateKey(
          p->pCert, CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG, nullptr,
          &hKey, &dwKeySpec, &bFree)) {
    strError = "the certificate " + files.strCertificate + " of the machine's store has no private key this account "
               "may use";
    return false;
  }
  return true;
}

// A text of the credentials' settings, which keep a pointer to it.
UNICODE_STRING CngName(const wchar_t* psz) {
  const auto n = static_cast<USHORT>(wcslen(psz) * sizeof(wchar_t));
  return UNICODE_STRING{n, n, const_cast<wchar_t*>(psz)};
}

// The controller's credentials. The newer kind first, which the system has
// since Windows 10 1809 and with which it offers TLS 1.3 where it has it:
// TLS 1.2 and 1.3 only, and neither cipher block chaining nor a key
// exchange of RSA or finite-field Diffie-Hellman, so that a TLS 1.2 session
// is ECDHE with an AEAD cipher. A system that does not know them is given
// the older kind (TLS 1.2, the system's strong ciphers), and the check after
// every handshake closes a session of any other kind.
SECURITY_STATUS AcquireServerCredentials(Context* p) {
  // No mapping of client certificates to accounts, no resumed sessions.
  const DWORD dwFlags = SCH_USE_STRONG_CRYPTO | SCH_CRED_NO_SYSTEM_MAPPER | SCH_CRED_DISABLE_RECONNECTS;
  TimeStamp expiry{};
  UNICODE_STRING cbc = CngName(L"ChainingModeCBC");
  CRYPTO_SETTINGS disabled[3] = {
      {TlsParametersCngAlgUsageCipher, CngName(L"AES"), 1, &cbc, 0, 0},
      {TlsParametersCngAlgUsageKeyExchange, CngName(L"RSA"), 0, nullptr, 0, 0},
      {TlsParametersCngAlgUsageKeyExchange, CngName(L"DH"), 0, nullptr, 0, 0},
  };
  TLS_PARAMETERS params{};
  params.grbitDisabledProtocols = ~static_cast<DWORD>(SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_3_SERVER);
  params.cDisabledCrypto = 3;
  params.pDisabledCrypto = disabled;
  SCH_CREDENTIALS newer{};
  newer.dwVersion = SCH_CREDENTIALS_VERSION;
  newer.cCreds = 1;
  newer.paCred = &p->pCert;
  newer.dwFlags = dwFlags;
  newer.cTlsParameters = 1;
  newer.pTlsParameters = &params;
  SECURITY_STATUS status = Sspi()->AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                                             SECPKG_CRED_INBOUND, nullptr, &newer, nullptr, nullptr,
                                                             &p->cred, &expiry);
  if (status == SEC_E_OK) return status;
  SCHANNEL_CRED older{};
  older.dwVersion = SCHANNEL_CRED_VERSION;
  older.cCreds = 1;
  older.paCred = &p->pCert;
  older.grbitEnabledProtocols = SP_PROT_TLS1_2_SERVER;
  older.dwFlags = dwFlags;
  status = Sspi()->AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_INBOUND, nullptr,
                                             &older, nullptr, nullptr, &p->cred, &expiry);
  return status;
}

Context* CreateServerContext(const Files& files, std::string& strError) {
  auto* p = new Context;
  p->bServer = true;
  if (!LoadServerCertificate(p, files, strError) || !LoadTrust(p, files, false, strError)) {
    FreeContext(p);
    return nullptr;
  }
  const SECURITY_STATUS status = AcquireServerCredentials(p);
  if (status != SEC_E_OK) {
    strError = StatusText("the controller's credentials", status);
    FreeContext(p);
    return nullptr;
  }
  p->bCred = true;
  if (!HasServerSide(p->cred)) {
    strError = kNoServerSide;
    FreeContext(p);
    return nullptr;
  }
  return p;
}

Context* CreateClientContext(const Files& files, std::string& strError) {
  auto* p = new Context;
  if (!LoadTrust(p, files, true, strError)) {
    FreeContext(p);
    return nullptr;
  }
  if (!files.strCertificate.empty()) {
    BYTE hash[20];
    if (!ParseThumbprint(files.strCertificate, hash)) {
      strError = "on Windows the client certificate is the thumbprint of one in the machine's store, not a file";
      FreeContext(p);
      return nullptr;
    }
    p->pCert = FindMachineCertificate(hash);
    if (!p->pCert) {
      strError = "no certificate with the thumbprint " + files.strCertificate + " is in the machine's store";
      FreeContext(p);
      return nullptr;
    }
  }
  SCHANNEL_CRED cred{};
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
  cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  // Ephemeral elliptic-curve exchange, AES (GCM with the strong protocols).
  ALG_ID algs[] = {CALG_ECDH_EPHEM, CALG_AES_128, CALG_AES_256, CALG_ECDSA, CALG_RSA_SIGN};
  cred.cSupportedAlgs = sizeof algs / sizeof algs[0];
  cred.palgSupportedAlgs = algs;
  if (p->pCert) {
    cred.cCreds = 1;
    cred.paCred = &p->pCert;
  }
  TimeStamp expiry{};
  const SECURITY_STATUS status =
      Sspi()->AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &cred,
                                  nullptr, nullptr, &p->cred, &expiry);
  if (status != SEC_E_OK) {
    strError = StatusText("credentials", status);
    FreeContext(p);
    return nullptr;
  }
  p->bCred = true;
  return p;
}

// The end of a server's handshake: the session's terms, and what the
// client's certificate is worth.
Status FinishServer(Engine* p) {
  const std::string strProblem = CheckSessionTerms(p);
  if (!strProblem.empty()) {
    p->strError = "handshake: " + strProblem;
    return Status::kFailed;
  }
  if (Sspi()->QueryContextAttributesW(&p->ctx, SECPKG_ATTR_STREAM_SIZES, &p->sizes) != SEC_E_OK) {
    p->strError = "handshake: the stream sizes are not known";
    return Status::kFailed;
  }
  // Without a certificate the query fails: no certificate, which never
  // proves anything.
  PCCERT_CONTEXT pClient = nullptr;
  if (Sspi()->QueryContextAttributesW(&p->ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &pClient) == SEC_E_OK && pClient) {
    p->peer.bCertificate = true;
    p->peer.strSubject = NameText(pClient->pCertInfo->Subject);
    p->peer.strIssuer = NameText(pClient->pCertInfo->Issuer);
    p->peer.names = CertificateNames(pClient);
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    p->peer.strProblem = p->pContext->hTrusted ? VerifyClientCertificate(pClient, pClient->hCertStore,
                                                                         p->pContext->hTrusted, p->pContext->hCrls, now)
                                               : "unable to get local issuer certificate";
    p->peer.bVerified = p->peer.strProblem.empty();
    ::CertFreeCertificateContext(pClient);
  }
  p->bDone = true;
  return Status::kOk;
}

// The server's handshake: each flight of the client through
// AcceptSecurityContext until it is done. The first call makes the
// context; a flight that is not complete yet is kept and given again with
// more; bytes after a flight (the next one, or the first data) stay for
// the next call.
Status AcceptHandshake(Engine* p) {
  const DWORD dwFlags = ASC_REQ_SEQUENCE_DETECT | ASC_REQ_REPLAY_DETECT | ASC_REQ_CONFIDENTIALITY |
                        ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM | ASC_REQ_EXTENDED_ERROR | ASC_REQ_MUTUAL_AUTH;
  for (;;) {
    if (p->input.empty()) return Status::kWantInput;
    CHandshakeBuffers b(p->input);
    DWORD dwAttrs = 0;
    TimeStamp expiry{};
    const SECURITY_STATUS status =
        Sspi()->AcceptSecurityContext(&p->pContext->cred, p->bCtx ? &p->ctx : nullptr, &b.inDesc, dwFlags, 0, &p->ctx,
                                      &b.outDesc, &dwAttrs, &expiry);
    if (!p->bCtx && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) p->bCtx = true;
    AppendOutput(p, b.out[0]);
    // A failure's alert goes to the client, that it knows why.
    if (FAILED(status) && b.out[1].BufferType == SECBUFFER_ALERT) AppendOutput(p, b.out[1]);
    if (b.out[1].pvBuffer) Sspi()->FreeContextBuffer(b.out[1].pvBuffer);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return Status::kWantInput;
    TakeExtra(p, b.in[1]);
    if (status == SEC_E_UNSUPPORTED_FUNCTION) {
      p->strError = kNoServerSide;
      return Status::kFailed;
    }
    if (status == SEC_I_CONTINUE_NEEDED) continue;
    if (status != SEC_E_OK) {
      p->strError = StatusText("handshake", status);
      return Status::kFailed;
    }
    return FinishServer(p);
  }
}

Status ConnectHandshake(Engine* p) {
  const DWORD dwFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                        ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                        ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_USE_SUPPLIED_CREDS;
  for (;;) {
    if (p->bCtx && p->input.empty()) return Status::kWantInput;
    CHandshakeBuffers b(p->input);
    DWORD dwAttrs = 0;
    TimeStamp expiry{};
    const SECURITY_STATUS status = Sspi()->InitializeSecurityContextW(
        &p->pContext->cred, p->bCtx ? &p->ctx : nullptr, p->strServerName.data(), dwFlags, 0, 0,
        p->bCtx ? &b.inDesc : nullptr, 0, &p->ctx, &b.outDesc, &dwAttrs, &expiry);
    const bool bFirst = !p->bCtx;
    if (bFirst && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) p->bCtx = true;
    AppendOutput(p, b.out[0]);
    if (b.out[1].pvBuffer) Sspi()->FreeContextBuffer(b.out[1].pvBuffer);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return Status::kWantInput;
    if (!bFirst) TakeExtra(p, b.in[1]);
    if (status == SEC_I_CONTINUE_NEEDED) {
      if (p->input.empty()) return Status::kWantInput;
      continue;
    }
    if (status != SEC_E_OK) {
      p->strError = StatusText("handshake", status);
      return Status::kFailed;
    }
    PCCERT_CONTEXT pServer = nullptr;
    if (Sspi()->QueryContextAttributesW(&p->ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &pServer) != SEC_E_OK || !pServer) {
      p->strError = "handshake: the controller presented no certificate";
      return Status::kFailed;
    }
    std::string strProblem = VerifyServer(p, pServer);
    p->peer.bCertificate = true;
    p->peer.strSubject = NameText(pServer->pCertInfo->Subject);
    p->peer.strIssuer = NameText(pServer->pCertInfo->Issuer);
    ::CertFreeCertificateContext(pServer);
    if (strProblem.empty()) strProblem = CheckSessionTerms(p);
    if (!strProblem.empty()) {
      p->strError = "handshake: " + strProblem;
      return Status::kFailed;
    }
    p->peer.bVerified = true;
    if (Sspi()->QueryContextAttributesW(&p->ctx, SECPKG_ATTR_STREAM_SIZES, &p->sizes) != SEC_E_OK) {
      p->strError = "handshake: the stream sizes are not known";
      return Status::kFailed;
    }
    p->bDone = true;
    return Status::kOk;
  }
}

}  // namespace

void UseSecurityTableForTests(PSecurityFunctionTableW pTable) { g_pTestTable.store(pTable); }

std::string FileIdentity(const std::string& strPath) {
  HANDLE h = ::CreateFileW(Widen(strPath).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::string();
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL bOk = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!bOk) return std::string();
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) + ":" +
         std::to_string(info.nFileIndexLow) + ":" + std::to_string(info.nFileSizeHigh) + ":" +
         std::to_string(info.nFileSizeLow) + ":" + std::to_string(info.ftLastWriteTime.dwHighDateTime) + ":" +
         std::to_string(info.ftLastWriteTime.dwLowDateTime);
}

Context* CreateContext(bool bServer, const Files& files, std::string& strError) {
  if (!Sspi()) {
    strError = "the security library (secur32.dll) cannot be loaded";
    return nullptr;
  }
  return bServer ? CreateServerContext(files, strError) : CreateClientContext(files, strError);
}

void FreeContext(Context* p) {
  if (!p) return;
  if (p->bCred) Sspi()->FreeCredentialsHandle(&p->cred);
  if (p->pCert) ::CertFreeCertificateContext(p->pCert);
  if (p->hTrusted) ::CertCloseStore(p->hTrusted, 0);
  if (p->hCrls) ::CertCloseStore(p->hCrls, 0);
  delete p;
}

Engine* CreateEngine(Context* pContext, bool bServer, const std::string& strServerName, std::string& strError) {
  if (bServer != pContext->bServer) {
    strError = "a TLS context of the other side";
    return nullptr;
  }
  auto* p = new Engine;
  p->pContext = pContext;
  p->bServer = bServer;
  p->strServerNameUtf8 = strServerName;
  p->strServerName = Widen(strServerName);
  return p;
}

void FreeEngine(Engine* p) {
  if (!p) return;
  if (p->bCtx) Sspi()->DeleteSecurityContext(&p->ctx);
  SecureZeroMemory(p->plain.data(), p->plain.size());
  SecureZeroMemory(p->input.data(), p->input.size());
  delete p;
}

void PutInput(Engine* p, const void* pData, std::size_t n) { p->input.append(static_cast<const char*>(pData), n); }

std::size_t PendingOutput(Engine* p) { return p->output.size(); }

std::size_t TakeOutput(Engine* p, void* pData, std::size_t n) {
  const size_t k = n < p->output.size() ? n : p->output.size();
  std::memcpy(pData, p->output.data(), k);
  p->output.erase(0, k);
  return k;
}

Status Handshake(Engine* p) {
  if (p->bDone) return Status::kOk;
  return p->bServer ? AcceptHandshake(p) : ConnectHandshake(p);
}

Status Read(Engine* p, void* pData, std::size_t n, std::size_t* pnRead) {
  *pnRead = 0;
  for (;;) {
    if (!p->plain.empty()) {
      const size_t k = n < p->plain.size() ? n : p->plain.size();
      std::memcpy(pData, p->plain.data(), k);
      SecureZeroMemory(p->plain.data(), k);
      p->plain.erase(0, k);
      *pnRead = k;
      return Status::kOk;
    }
    if (p->input.empty()) return Status::kWantInput;
    SecBuffer b[4] = {{static_cast<unsigned long>(p->input.size()), SECBUFFER_DATA, p->input.data()},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    const SECURITY_STATUS status = Sspi()->DecryptMessage(&p->ctx, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return Status::kWantInput;
    if (status == SEC_I_CONTEXT_EXPIRED) {
      p->strError = "the peer ended the TLS session";
      return Status::kClosed;
    }
    // A renegotiation (SEC_I_RENEGOTIATE) is refused like any failure.
    if (status != SEC_E_OK) {
      p->strError = StatusText("receive", status);
      return Status::kFailed;
    }
    std::string extra;
    for (const SecBuffer& s : b) {
      if (s.BufferType == SECBUFFER_DATA && s.cbBuffer > 0) p->plain.append(static_cast<char*>(s.pvBuffer), s.cbBuffer);
      if (s.BufferType == SECBUFFER_EXTRA && s.cbBuffer > 0) extra.assign(static_cast<char*>(s.pvBuffer), s.cbBuffer);
    }
    SecureZeroMemory(p->input.data(), p->input.size());
    p->input.swap(extra);
  }
}

Status Write(Engine* p, const void* pData, std::size_t n) {
  const char* pNext = static_cast<const char*>(pData);
  while (n > 0) {
    const size_t k = n < p->sizes.cbMaximumMessage ? n : p->sizes.cbMaximumMessage;
    std::string record(p->sizes.cbHeader + k + p->sizes.cbTrailer, '\0');
    std::memcpy(record.data() + p->sizes.cbHeader, pNext, k);
    SecBuffer b[4] = {{p->sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                      {static_cast<unsigned long>(k), SECBUFFER_DATA, record.data() + p->sizes.cbHeader},
                      {p->sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + p->sizes.cbHeader + k},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    const SECURITY_STATUS status = Sspi()->EncryptMessage(&p->ctx, 0, &desc, 0);
    if (status != SEC_E_OK) {
      SecureZeroMemory(record.data(), record.size());
      p->strError = StatusText("send", status);
      return Status::kFailed;
    }
    p->output.append(record.data(), b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
    SecureZeroMemory(record.data(), record.size());
    pNext += k;
    n -= k;
  }
  return Status::kOk;
}

void CloseNotify(Engine* p) {
  if (!p->bCtx) return;
  DWORD dwType = SCHANNEL_SHUTDOWN;
  SecBuffer token{sizeof dwType, SECBUFFER_TOKEN, &dwType};
  SecBufferDesc tokenDesc{SECBUFFER_VERSION, 1, &token};
  if (Sspi()->ApplyControlToken(&p->ctx, &tokenDesc) != SEC_E_OK) return;
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
  DWORD dwAttrs = 0;
  TimeStamp expiry{};
  if (p->bServer) {
    Sspi()->AcceptSecurityContext(&p->pContext->cred, &p->ctx, nullptr, ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM, 0,
                                  nullptr, &outDesc, &dwAttrs, &expiry);
  } else {
    Sspi()->InitializeSecurityContextW(&p->pContext->cred, &p->ctx, p->strServerName.data(),
                                 ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM, 0, 0, nullptr, 0, &p->ctx, &outDesc, &dwAttrs,
                                 &expiry);
  }
  AppendOutput(p, out);
}

std::string ErrorText(Engine* p) { return p->strError.empty() ? std::string("TLS failed") : p->strError; }

void GetPeer(Engine* p, Peer& peer) { peer = p->peer; }

// Nothing is resumed over Schannel: the controller's credentials turn
// resumption off (SCH_CRED_DISABLE_RECONNECTS), and the client keeps no
// session. Every session is a full handshake.
void SetResumeCheck(Engine*, ResumeCheck) {}
Saved* TakeSaved(Engine*) { return nullptr; }
void OfferSaved(Engine*, Saved*) {}
void FreeSaved(Saved*) {}

}  // namespace tls_system
