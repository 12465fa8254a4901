// The TLS engine on Windows: Schannel through SSPI, on memory buffers only,
// as OpenSSL is on Linux.
//
// The client side is here: credentials of Schannel with TLS 1.2 and 1.3 and
// strong ciphers only, the client's certificate taken from the machine's
// "My" store by its thumbprint, and the controller's certificate verified by
// this file itself against the CA file (PEM), since Schannel would verify
// against the system's roots: the issuer must be a certificate of that file
// whose key signed it, both in date, and the name the client connects to
// among its DNS names or IP addresses. After the handshake a session that
// did not agree on an ephemeral key exchange with an AEAD cipher is closed.
//
// The security library is loaded at run time, as for the NTLM checks: its
// calls are those of its function table (InitSecurityInterfaceW), and a
// program that never speaks TLS never loads it.
//
// The server side is not built yet: a server context fails to load, so the
// Windows controller refuses TLS clients with that reason and serves plain
// ones.
#define SECURITY_WIN32
#include <windows.h>
// windows.h first: the others need its types.
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/TlsSystem.h"

namespace tls_system {

struct Context {
  CredHandle cred{};
  bool bCred = false;
  HCERTSTORE hTrusted = nullptr;    // the CA file's certificates
  PCCERT_CONTEXT pCert = nullptr;   // this end's certificate, or none
};

struct Engine {
  Context* pContext = nullptr;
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

constexpr const char* kNoServer = "TLS is not available for the Windows controller yet";

// The function table of the security library, loaded once; nullptr when it
// cannot be loaded.
PSecurityFunctionTableW Sspi() {
  static PSecurityFunctionTableW pTable = []() -> PSecurityFunctionTableW {
    HMODULE h = ::LoadLibraryW(L"secur32.dll");
    if (!h) return nullptr;
    auto pInit = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(
        reinterpret_cast<void*>(::GetProcAddress(h, "InitSecurityInterfaceW")));
    return pInit ? pInit() : nullptr;
  }();
  return pTable;
}

std::wstring Widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const wchar_t* p, size_t n) {
  if (n == 0) return std::string();
  const int k = ::WideCharToMultiByte(CP_UTF8, 0, p, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(k), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, p, static_cast<int>(n), s.data(), k, nullptr, nullptr);
  return s;
}

std::string StatusText(const char* pszStep, SECURITY_STATUS status) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s: Schannel status 0x%08lX", pszStep, static_cast<unsigned long>(status));
  return buf;
}

bool ReadFileBytes(const std::string& strPath, std::string& bytes) {
  HANDLE h = ::CreateFileW(Widen(strPath).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  bool bOk = ::GetFileSizeEx(h, &size) && size.QuadPart < (1 << 20);
  if (bOk) {
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD dwRead = 0;
    bOk = bytes.empty() || (::ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &dwRead, nullptr) &&
                            dwRead == bytes.size());
  }
  ::CloseHandle(h);
  return bOk;
}

// Every "BEGIN CERTIFICATE" block of a PEM file into a memory store; the
// count added, -1 when the file cannot be read.
int LoadPemCertificates(const std::string& strPath, HCERTSTORE hStore) {
  std::string text;
  if (!ReadFileBytes(strPath, text)) return -1;
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  int nCount = 0;
  for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    const size_t end = text.find(kEnd, at);
    if (end == std::string::npos) break;
    const size_t nBlock = end + kEnd.size() - at;
    DWORD cb = 0;
    if (::CryptStringToBinaryA(text.data() + at, static_cast<DWORD>(nBlock), CRYPT_STRING_BASE64HEADER, nullptr, &cb,
                               nullptr, nullptr)) {
      std::vector<BYTE> der(cb);
      if (::CryptStringToBinaryA(text.data() + at, static_cast<DWORD>(nBlock), CRYPT_STRING_BASE64HEADER, der.data(),
                                 &cb, nullptr, nullptr) &&
          ::CertAddEncodedCertificateToStore(hStore, X509_ASN_ENCODING, der.data(), cb, CERT_STORE_ADD_ALWAYS,
                                             nullptr))
        ++nCount;
    }
    at = end;
  }
  return nCount;
}

bool IsThumbprint(const std::string& s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The certificate of the machine's "My" store with this SHA-1 thumbprint.
PCCERT_CONTEXT FindByThumbprint(const std::string& strThumbprint) {
  BYTE hash[20];
  for (size_t i = 0; i < 20; ++i) hash[i] = static_cast<BYTE>(std::stoi(strThumbprint.substr(2 * i, 2), nullptr, 16));
  HCERTSTORE hMy = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, L"MY");
  if (!hMy) return nullptr;
  CRYPT_HASH_BLOB blob{sizeof hash, hash};
  PCCERT_CONTEXT p = ::CertFindCertificateInStore(hMy, X509_ASN_ENCODING, 0, CERT_FIND_HASH, &blob, nullptr);
  ::CertCloseStore(hMy, 0);
  return p;
}

std::string NameText(const CERT_NAME_BLOB& name) {
  wchar_t buf[512];
  const DWORD n = ::CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&name),
                                   CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, buf, 512);
  return n > 1 ? Narrow(buf, n - 1) : std::string();
}

// The DNS names and IPv4 addresses (dotted) of the certificate.
void AlternativeNames(PCCERT_CONTEXT pCert, std::vector<std::string>& dns, std::vector<std::string>& ips) {
  PCERT_EXTENSION pExt = ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, pCert->pCertInfo->cExtension,
                                             pCert->pCertInfo->rgExtension);
  if (!pExt) return;
  CERT_ALT_NAME_INFO* pInfo = nullptr;
  DWORD cb = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, pExt->Value.pbData, pExt->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &pInfo, &cb))
    return;
  for (DWORD i = 0; i < pInfo->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = pInfo->rgAltEntry[i];
    if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
      dns.push_back(Narrow(e.pwszDNSName, wcslen(e.pwszDNSName)));
    } else if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == 4) {
      const BYTE* b = e.IPAddress.pbData;
      ips.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                    std::to_string(b[3]));
    }
  }
  ::LocalFree(pInfo);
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

// The key exchange must be ephemeral and the cipher an AEAD one.
std::string CheckCipher(Engine* p) {
  SecPkgContext_ConnectionInfo info{};
  if (Sspi()->QueryContextAttributesW(&p->ctx, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) return std::string();
  if (info.dwProtocol & (SP_PROT_TLS1_3_CLIENT | SP_PROT_TLS1_3_SERVER)) {
    p->peer.strProtocol = "TLSv1.3";
    return std::string();
  }
  p->peer.strProtocol = "TLSv1.2";
  if (info.aiExch != CALG_ECDH_EPHEM && info.aiExch != CALG_ECDH && info.aiExch != 0)
    return "the controller offered no ephemeral key exchange";
  // The suite's name tells GCM from CBC where the system gives it.
  SecPkgContext_CipherInfo cipher{};
  cipher.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
  if (Sspi()->QueryContextAttributesW(&p->ctx, SECPKG_ATTR_CIPHER_INFO, &cipher) == SEC_E_OK) {
    const std::string strSuite = Narrow(cipher.szCipherSuite, wcslen(cipher.szCipherSuite));
    p->peer.strCipher = strSuite;
    if (strSuite.find("GCM") == std::string::npos && strSuite.find("CHACHA20") == std::string::npos)
      return "the controller chose " + strSuite + ", not an AEAD cipher";
  }
  return std::string();
}

void TakeExtra(Engine* p, const SecBuffer* pBuffers, int nCount, size_t nUsedFrom) {
  for (int i = 0; i < nCount; ++i) {
    if (pBuffers[i].BufferType == SECBUFFER_EXTRA && pBuffers[i].cbBuffer > 0) {
      p->input.erase(0, p->input.size() - pBuffers[i].cbBuffer);
      return;
    }
  }
  (void)nUsedFrom;
  p->input.clear();
}

void AppendOutput(Engine* p, SecBuffer& token) {
  if (token.pvBuffer && token.cbBuffer > 0) p->output.append(static_cast<char*>(token.pvBuffer), token.cbBuffer);
  if (token.pvBuffer) Sspi()->FreeContextBuffer(token.pvBuffer);
  token.pvBuffer = nullptr;
}

}  // namespace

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
  if (bServer) {
    strError = kNoServer;
    return nullptr;
  }
  if (!Sspi()) {
    strError = "the security library (secur32.dll) cannot be loaded";
    return nullptr;
  }
  auto* p = new Context;
  p->hTrusted = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  const int nCAs = p->hTrusted ? LoadPemCertificates(files.strTrustedCA, p->hTrusted) : -1;
  if (nCAs <= 0) {
    strError = nCAs < 0 ? "the CA file " + files.strTrustedCA + " cannot be read"
                        : "the CA file " + files.strTrustedCA + " holds no certificate";
    FreeContext(p);
    return nullptr;
  }
  if (!files.strCertificate.empty()) {
    if (!IsThumbprint(files.strCertificate)) {
      strError = "on Windows the client certificate is the thumbprint of one in the machine's store, not a file";
      FreeContext(p);
      return nullptr;
    }
    p->pCert = FindByThumbprint(files.strCertificate);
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

void FreeContext(Context* p) {
  if (!p) return;
  if (p->bCred) Sspi()->FreeCredentialsHandle(&p->cred);
  if (p->pCert) ::CertFreeCertificateContext(p->pCert);
  if (p->hTrusted) ::CertCloseStore(p->hTrusted, 0);
  delete p;
}

Engine* CreateEngine(Context* pContext, bool bServer, const std::string& strServerName, std::string& strError) {
  if (bServer) {
    strError = kNoServer;
    return nullptr;
  }
  auto* p = new Engine;
  p->pContext = pContext;
  p->strServerNameUtf8 = strServerName;
  p->strServerName = Widen(strServerName);
  return p;
}

void FreeEngine(Engine* p) {
  if (!p) return;
  if (p->bCtx) Sspi()->DeleteSecurityContext(&p->ctx);
  SecureZeroMemory(p->plain.data(), p->plain.size());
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
  const DWORD dwFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                        ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                        ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_USE_SUPPLIED_CREDS;
  for (;;) {
    if (p->bCtx && p->input.empty()) return Status::kWantInput;
    SecBuffer in[2] = {{static_cast<unsigned long>(p->input.size()), SECBUFFER_TOKEN, p->input.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 2, out};
    DWORD dwAttrs = 0;
    TimeStamp expiry{};
    const SECURITY_STATUS status = Sspi()->InitializeSecurityContextW(
        &p->pContext->cred, p->bCtx ? &p->ctx : nullptr, p->strServerName.data(), dwFlags, 0, 0,
        p->bCtx ? &inDesc : nullptr, 0, &p->ctx, &outDesc, &dwAttrs, &expiry);
    const bool bFirst = !p->bCtx;
    if (bFirst && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) p->bCtx = true;
    AppendOutput(p, out[0]);
    if (out[1].pvBuffer) Sspi()->FreeContextBuffer(out[1].pvBuffer);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return Status::kWantInput;
    if (!bFirst) TakeExtra(p, in, 2, 0);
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
    if (strProblem.empty()) strProblem = CheckCipher(p);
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
  Sspi()->InitializeSecurityContextW(&p->pContext->cred, &p->ctx, p->strServerName.data(),
                               ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM, 0, 0, nullptr, 0, &p->ctx, &outDesc, &dwAttrs,
                               &expiry);
  AppendOutput(p, out);
}

std::string ErrorText(Engine* p) { return p->strError.empty() ? std::string("TLS failed") : p->strError; }

void GetPeer(Engine* p, Peer& peer) { peer = p->peer; }

// Schannel resumes nothing of the controller's yet: every session is a full
// handshake.
void SetResumeCheck(Engine*, ResumeCheck) {}
Saved* TakeSaved(Engine*) { return nullptr; }
void OfferSaved(Engine*, Saved*) {}
void FreeSaved(Saved*) {}

}  // namespace tls_system
