// The Windows TLS engine's certificate work on the system's own calls: a
// client's chain to the CA file, the revocation lists, the dates, the
// names, the thumbprint, and the server's context from the machine store.
#ifdef _WIN32
#include <gtest/gtest.h>

#include "platform/TlsSystem.h"
#include "platform/win32/TlsCertWin32.h"
#include "platform/win32/TlsWin32.h"
// After windows.h, which the headers above bring.
#include <schannel.h>
#include "tests/platform/TlsFixtureWin32.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace tls_system;

class CTempFiles {
 public:
  ~CTempFiles() {
    for (const std::string& s : m_paths) ::DeleteFileA(s.c_str());
  }
  std::string Write(const std::string& text) {
    char folder[MAX_PATH], path[MAX_PATH];
    ::GetTempPathA(MAX_PATH, folder);
    ::GetTempFileNameA(folder, "tls", 0, path);
    FILE* f = std::fopen(path, "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    m_paths.push_back(path);
    return path;
  }

 private:
  std::vector<std::string> m_paths;
};

// A memory store of the PEM texts given.
class CStore {
 public:
  explicit CStore(std::initializer_list<const char*> texts) {
    m_h = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    CTempFiles files;
    for (const char* text : texts) {
      const std::string path = files.Write(text);
      if (std::string(text).find("X509 CRL") != std::string::npos) LoadPemCrls(path, m_h);
      else LoadPemCertificates(path, m_h);
    }
  }
  ~CStore() { ::CertCloseStore(m_h, 0); }
  CStore(const CStore&) = delete;
  CStore& operator=(const CStore&) = delete;
  HCERTSTORE Get() const { return m_h; }
  PCCERT_CONTEXT First() const { return ::CertEnumCertificatesInStore(m_h, nullptr); }

 private:
  HCERTSTORE m_h;
};

FILETIME At(WORD wYear, WORD wMonth = 1) {
  SYSTEMTIME st{};
  st.wYear = wYear;
  st.wMonth = wMonth;
  st.wDay = 1;
  FILETIME ft{};
  ::SystemTimeToFileTime(&st, &ft);
  return ft;
}

TEST(TlsCertWin32, ClientCertificatesAreJudgedAgainstTheCaFileTheListsAndTheDate) {
  struct Case {
    const char* pszWhat;
    const char* pszLeaf;
    const char* pszSent;  // a certificate the client sent beside its own, or none
    const char* pszCrl;   // the revocation list file, or none
    WORD wYear;
    const char* pszExpected;
  } cases[] = {
      {"a good one", kGood, nullptr, nullptr, 2030, ""},
      {"through an intermediate CA it sent", kViaIntermediate, kIntermediate, nullptr, 2030, ""},
      {"an intermediate CA it did not send", kViaIntermediate, nullptr, nullptr, 2030,
       "unable to get local issuer certificate"},
      {"of another CA", kOtherCaLeaf, nullptr, nullptr, 2030, "unable to get local issuer certificate"},
      {"self-signed", kSelfSigned, nullptr, nullptr, 2030, "self-signed certificate"},
      {"signed by a client's certificate", kSignedByLeaf, kGood, nullptr, 2030, "invalid CA certificate"},
      {"for servers only", kServerOnly, nullptr, nullptr, 2030, "unsupported certificate purpose"},
      {"expired", kExpired, nullptr, nullptr, 2030, "certificate has expired"},
      {"not yet valid", kLate, nullptr, nullptr, 2030, "certificate is not yet valid"},
      {"good, checked against the list", kGood, nullptr, kCrl, 2030, ""},
      {"revoked, without a list", kRevoked, nullptr, nullptr, 2030, ""},
      {"revoked", kRevoked, nullptr, kCrl, 2030, "certificate revoked"},
      {"a list that has expired", kGood, nullptr, kCrl, 2031, "CRL has expired"},
      {"a list not yet valid", kGood, nullptr, kCrl, 2029, "CRL is not yet valid"},
      {"only another CA's list", kGood, nullptr, kOtherCaCrl, 2030, "unable to get certificate CRL"},
      {"a list under the CA's name with another key", kGood, nullptr, kForgedCrl, 2030, "CRL signature failure"},
  };
  const CStore trusted{kCa};
  for (const Case& c : cases) {
    const CStore leaf{c.pszLeaf};
    const CStore sent = c.pszSent ? CStore{c.pszLeaf, c.pszSent} : CStore{c.pszLeaf};
    const CStore crls = c.pszCrl ? CStore{c.pszCrl} : CStore{};
    PCCERT_CONTEXT pLeaf = leaf.First();
    ASSERT_NE(pLeaf, nullptr) << c.pszWhat;
    EXPECT_EQ(VerifyClientCertificate(pLeaf, sent.Get(), trusted.Get(), c.pszCrl ? crls.Get() : nullptr, At(c.wYear)),
              c.pszExpected)
        << c.pszWhat;
    ::CertFreeCertificateContext(pLeaf);
  }
}

TEST(TlsCertWin32, TheNamesAreTheSubjectsCommonNamesAndDnsNamesWithoutForgedOnes) {
  const CStore good{kGood}, zero{kZeroInName};
  PCCERT_CONTEXT pGood = good.First();
  EXPECT_EQ(NameText(pGood->pCertInfo->Subject), "O=Corp, CN=dc01.corp.example");
  EXPECT_EQ(NameText(pGood->pCertInfo->Issuer), "O=Corp, CN=Site CA");
  EXPECT_EQ(CertificateNames(pGood), (std::vector<std::string>{"dc01.corp.example", "dc01.corp.example"}));
  ::CertFreeCertificateContext(pGood);
  // A name with a zero byte inside reads as the name before it elsewhere.
  PCCERT_CONTEXT pZero = zero.First();
  EXPECT_EQ(CertificateNames(pZero), (std::vector<std::string>{"pc01.corp.example"}));
  ::CertFreeCertificateContext(pZero);
}

TEST(TlsCertWin32, ThumbprintsAreReadAsTheCertificateDialogShowsThem) {
  const BYTE expected[20] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23,
                             0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67};
  for (const char* psz : {"0123456789abcdef0123456789ABCDEF01234567",
                          "01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef 01 23 45 67",
                          "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67",
                          "\xE2\x80\x8E" "0123456789abcdef0123456789abcdef01234567"}) {
    BYTE hash[20] = {};
    EXPECT_TRUE(ParseThumbprint(psz, hash)) << psz;
    EXPECT_EQ(std::memcmp(hash, expected, 20), 0) << psz;
  }
  for (const char* psz : {"", "0123456789abcdef0123456789abcdef0123456", "0123456789abcdef0123456789abcdef012345678",
                          "0123456789abcdef0123456789abcdef0123456g", "C:\\tls\\controller.pem"}) {
    BYTE hash[20] = {};
    EXPECT_FALSE(ParseThumbprint(psz, hash)) << psz;
  }
}

// The machine store with the controller's certificate and key in it, and
// a certificate without a key, for the test's life.
class TlsServerWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    DWORD cb = 0;
    ::CryptStringToBinaryA(kServerPfxBase64, 0, CRYPT_STRING_BASE64, nullptr, &cb, nullptr, nullptr);
    std::vector<BYTE> pfx(cb);
    ::CryptStringToBinaryA(kServerPfxBase64, 0, CRYPT_STRING_BASE64, pfx.data(), &cb, nullptr, nullptr);
    CRYPT_DATA_BLOB blob{cb, pfx.data()};
    // The key goes to this account's key set: Wine's import into the
    // machine's key set leaves a key that nobody finds again.
    m_hPfx = ::PFXImportCertStore(&blob, kServerPfxPassword, 0);
    ASSERT_NE(m_hPfx, nullptr) << "the store file is not imported: " << ::GetLastError();
    m_hMy = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY");
    ASSERT_NE(m_hMy, nullptr);
    Add(::CertEnumCertificatesInStore(m_hPfx, nullptr), m_strServer);
    const CStore noKey{kServerNoKey};
    Add(noKey.First(), m_strNoKey);
  }
  void TearDown() override {
    for (PCCERT_CONTEXT p : m_added) ::CertDeleteCertificateFromStore(p);
    if (m_hMy) ::CertCloseStore(m_hMy, 0);
    if (m_hPfx) ::CertCloseStore(m_hPfx, 0);
  }
  void Add(PCCERT_CONTEXT p, std::string& strThumbprint) {
    ASSERT_NE(p, nullptr);
    PCCERT_CONTEXT pAdded = nullptr;
    ASSERT_TRUE(::CertAddCertificateContextToStore(m_hMy, p, CERT_STORE_ADD_REPLACE_EXISTING, &pAdded));
    m_added.push_back(pAdded);
    // Seen by the store's other handles only once committed.
    ::CertControlStore(m_hMy, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    BYTE hash[20];
    DWORD cb = sizeof hash;
    ::CertGetCertificateContextProperty(p, CERT_HASH_PROP_ID, hash, &cb);
    char hex[41];
    for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02x", hash[i]);
    strThumbprint = hex;
    ::CertFreeCertificateContext(p);
  }

  HCERTSTORE m_hPfx = nullptr, m_hMy = nullptr;
  std::vector<PCCERT_CONTEXT> m_added;
  std::string m_strServer, m_strNoKey;
  CTempFiles m_files;
};

TEST_F(TlsServerWin32, TheServersContextNeedsAStoreCertificateWithItsKeyAndReadableTrust) {
  const std::string strCa = m_files.Write(kCa), strCrl = m_files.Write(kCrl), strCert = m_files.Write(kGood);
  struct Case {
    Files files;
    std::string strExpected;  // the start of the reason
  } cases[] = {
      {{strCert, strCert, strCa, ""}, "on Windows the controller's certificate is the thumbprint"},
      {{"0000000000000000000000000000000000000000", "", strCa, ""}, "no certificate with the thumbprint"},
      {{m_strNoKey, "", strCa, ""}, "the certificate " + m_strNoKey + " of the machine's store has no private key"},
      {{m_strServer, "", strCa + ".missing", ""}, "the CA file " + strCa + ".missing cannot be read"},
      {{m_strServer, "", strCrl, ""}, "the CA file " + strCrl + " holds no certificate"},
      {{m_strServer, "", strCa, strCa}, "the file " + strCa + " holds no revocation list"},
  };
  for (const Case& c : cases) {
    std::string strError;
    Context* p = CreateContext(true, c.files, strError);
    EXPECT_EQ(p, nullptr) << c.strExpected;
    EXPECT_EQ(strError.rfind(c.strExpected, 0), 0u) << strError;
    FreeContext(p);
  }
}

// The controller's handshake with this side's own client, in memory: the
// client's hello to the server engine and the flights back until both are
// done, then a request and a reply. Where the system's Schannel has no
// server side, the context says so, and nothing else is accepted as a
// reason.
TEST_F(TlsServerWin32, TheServerHandshakesWithTheClientAndCarriesARequestAndItsReply) {
  const std::string strCa = m_files.Write(kCa);
  std::string strError;
  Context* pServer = CreateContext(true, {m_strServer, "", strCa, ""}, strError);
  if (!pServer) {
    ASSERT_EQ(strError, "this system's Schannel has no TLS server side (AcceptSecurityContext is not supported)");
    GTEST_SKIP() << "no TLS server here: " << strError;
  }
  Context* pClient = CreateContext(false, {"", "", strCa, ""}, strError);
  ASSERT_NE(pClient, nullptr) << strError;
  Engine* pS = CreateEngine(pServer, true, "", strError);
  Engine* pC = CreateEngine(pClient, false, "localhost", strError);
  ASSERT_TRUE(pS && pC) << strError;
  auto pass = [](Engine* pFrom, Engine* pTo) {
    char buf[16384];
    while (std::size_t n = TakeOutput(pFrom, buf, sizeof buf)) PutInput(pTo, buf, n);
  };
  Status client = Status::kWantInput, server = Status::kWantInput;
  for (int i = 0; i < 10 && (client != Status::kOk || server != Status::kOk); ++i) {
    client = Handshake(pC);
    pass(pC, pS);
    server = Handshake(pS);
    pass(pS, pC);
    ASSERT_NE(client, Status::kFailed) << ErrorText(pC);
    ASSERT_NE(server, Status::kFailed) << ErrorText(pS);
  }
  ASSERT_EQ(server, Status::kOk);
  Peer peer;
  GetPeer(pS, peer);
  EXPECT_FALSE(peer.bCertificate);
  EXPECT_EQ(peer.strProtocol.rfind("TLSv1.", 0), 0u) << peer.strProtocol;
  const std::string request(4132, 'q');
  ASSERT_EQ(Write(pC, request.data(), request.size()), Status::kOk);
  pass(pC, pS);
  std::string got(4132, '\0');
  std::size_t nGot = 0, n = 0;
  while (nGot < got.size() && Read(pS, got.data() + nGot, got.size() - nGot, &n) == Status::kOk) nGot += n;
  EXPECT_EQ(got, request);
  FreeEngine(pS);
  FreeEngine(pC);
  FreeContext(pServer);
  FreeContext(pClient);
}

// Schannel's part played by the test, for what Wine's cannot do: a client
// whose hello is "HELLO" and whose last flight is "FIN", a server that
// answers them with "S-HELLO" and "S-FIN", and records "D", a length byte
// and the data. Every call the engine makes is as the security library
// documents it; the fake checks the engine keeps to it.
struct CFakeSchannel {
  DWORD dwProtocol = SP_PROT_TLS1_2_SERVER;
  std::wstring strSuite = L"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384";
  PCCERT_CONTEXT pClientCert = nullptr;
  SECURITY_STATUS lastFlight = SEC_E_OK;  // what the second flight gives
  std::vector<bool> contextGiven;         // per accept: was the context passed in
  std::vector<ULONG> requests;            // per accept: the ASC_REQ_* flags
};
CFakeSchannel* g_pFake = nullptr;

void GiveToken(SecBuffer& b, const std::string& text) {
  b.pvBuffer = ::LocalAlloc(LMEM_FIXED, text.size());
  std::memcpy(b.pvBuffer, text.data(), text.size());
  b.cbBuffer = static_cast<ULONG>(text.size());
}

SECURITY_STATUS SEC_ENTRY FakeAcquire(LPWSTR, LPWSTR, ULONG, PVOID, PVOID, SEC_GET_KEY_FN, PVOID, PCredHandle ph,
                                      PTimeStamp) {
  ph->dwLower = ph->dwUpper = 1;
  return SEC_E_OK;
}
SECURITY_STATUS SEC_ENTRY FakeInitialize(PCredHandle, PCtxtHandle, SEC_WCHAR*, ULONG, ULONG, ULONG, PSecBufferDesc,
                                         ULONG, PCtxtHandle phNew, PSecBufferDesc pOut, PULONG, PTimeStamp) {
  phNew->dwLower = phNew->dwUpper = 9;
  GiveToken(pOut->pBuffers[0], "HELLO");
  return SEC_I_CONTINUE_NEEDED;
}
SECURITY_STATUS SEC_ENTRY FakeAccept(PCredHandle, PCtxtHandle phContext, PSecBufferDesc pIn, ULONG nReq, ULONG,
                                     PCtxtHandle phNew, PSecBufferDesc pOut, PULONG, PTimeStamp) {
  if (!pIn) {  // the close_notify after ApplyControlToken
    GiveToken(pOut->pBuffers[0], "CLOSE");
    return SEC_E_OK;
  }
  g_pFake->contextGiven.push_back(phContext != nullptr);
  g_pFake->requests.push_back(nReq);
  SecBuffer* in = pIn->pBuffers;
  const std::string data(static_cast<const char*>(in[0].pvBuffer), in[0].cbBuffer);
  const std::string expected = phContext ? "FIN" : "HELLO";
  if (phContext && (phContext->dwLower != 7 || phNew != phContext)) return SEC_E_INVALID_HANDLE;
  if (data.size() < expected.size()) return SEC_E_INCOMPLETE_MESSAGE;
  if (data.compare(0, expected.size(), expected) != 0 || (phContext && g_pFake->lastFlight != SEC_E_OK)) {
    GiveToken(pOut->pBuffers[0], "ALERT");
    return phContext ? g_pFake->lastFlight : SEC_E_ILLEGAL_MESSAGE;
  }
  if (!phContext) phNew->dwLower = phNew->dwUpper = 7;
  GiveToken(pOut->pBuffers[0], phContext ? "S-FIN" : "S-HELLO");
  if (data.size() > expected.size()) {
    in[1].BufferType = SECBUFFER_EXTRA;
    in[1].cbBuffer = static_cast<ULONG>(data.size() - expected.size());
  }
  return phContext ? SEC_E_OK : SEC_I_CONTINUE_NEEDED;
}
SECURITY_STATUS SEC_ENTRY FakeQuery(PCtxtHandle, ULONG nAttribute, PVOID p) {
  switch (nAttribute) {
    case SECPKG_ATTR_CONNECTION_INFO:
      static_cast<SecPkgContext_ConnectionInfo*>(p)->dwProtocol = g_pFake->dwProtocol;
      return SEC_E_OK;
    case SECPKG_ATTR_CIPHER_INFO:
      wcscpy(static_cast<SecPkgContext_CipherInfo*>(p)->szCipherSuite, g_pFake->strSuite.c_str());
      return SEC_E_OK;
    case SECPKG_ATTR_STREAM_SIZES:
      *static_cast<SecPkgContext_StreamSizes*>(p) = {2, 0, 200, 4, 16};
      return SEC_E_OK;
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT:
      if (!g_pFake->pClientCert) return SEC_E_NO_CREDENTIALS;
      *static_cast<PCCERT_CONTEXT*>(p) = ::CertDuplicateCertificateContext(g_pFake->pClientCert);
      return SEC_E_OK;
  }
  return SEC_E_UNSUPPORTED_FUNCTION;
}
SECURITY_STATUS SEC_ENTRY FakeDecrypt(PCtxtHandle, PSecBufferDesc pMessage, ULONG, PULONG) {
  SecBuffer* b = pMessage->pBuffers;
  auto* pData = static_cast<char*>(b[0].pvBuffer);
  const ULONG n = b[0].cbBuffer;
  if (n < 2 || n < 2u + static_cast<BYTE>(pData[1])) return SEC_E_INCOMPLETE_MESSAGE;
  const ULONG nRecord = 2u + static_cast<BYTE>(pData[1]);
  b[0].BufferType = SECBUFFER_STREAM_HEADER;
  b[1] = {nRecord - 2, SECBUFFER_DATA, pData + 2};
  if (n > nRecord) b[3] = {n - nRecord, SECBUFFER_EXTRA, pData + nRecord};
  return SEC_E_OK;
}
SECURITY_STATUS SEC_ENTRY FakeEncrypt(PCtxtHandle, ULONG, PSecBufferDesc pMessage, ULONG) {
  SecBuffer* b = pMessage->pBuffers;
  static_cast<char*>(b[0].pvBuffer)[0] = 'D';
  static_cast<char*>(b[0].pvBuffer)[1] = static_cast<char>(b[1].cbBuffer);
  return SEC_E_OK;
}
SECURITY_STATUS SEC_ENTRY FakeFree(PVOID p) {
  ::LocalFree(p);
  return SEC_E_OK;
}
SECURITY_STATUS SEC_ENTRY FakeDelete(PCtxtHandle) { return SEC_E_OK; }
SECURITY_STATUS SEC_ENTRY FakeFreeCredentials(PCredHandle) { return SEC_E_OK; }
SECURITY_STATUS SEC_ENTRY FakeControl(PCtxtHandle, PSecBufferDesc) { return SEC_E_OK; }

class TlsServerFakeSchannel : public TlsServerWin32 {
 protected:
  void SetUp() override {
    TlsServerWin32::SetUp();
    m_table.AcquireCredentialsHandleW = FakeAcquire;
    m_table.FreeCredentialsHandle = FakeFreeCredentials;
    m_table.InitializeSecurityContextW = FakeInitialize;
    m_table.AcceptSecurityContext = FakeAccept;
    m_table.DeleteSecurityContext = FakeDelete;
    m_table.ApplyControlToken = FakeControl;
    m_table.QueryContextAttributesW = FakeQuery;
    m_table.FreeContextBuffer = FakeFree;
    m_table.EncryptMessage = FakeEncrypt;
    m_table.DecryptMessage = FakeDecrypt;
    g_pFake = &m_fake;
    UseSecurityTableForTests(&m_table);
    std::string strError;
    m_pContext = CreateContext(true, {m_strServer, "", m_files.Write(kCa), ""}, strError);
    ASSERT_NE(m_pContext, nullptr) << strError;
    m_fake.contextGiven.clear();  // the calls of the check for a server side
    m_fake.requests.clear();
  }
  void TearDown() override {
    FreeContext(m_pContext);
    UseSecurityTableForTests(nullptr);
    g_pFake = nullptr;
    TlsServerWin32::TearDown();
  }
  // The client's bytes in these pieces, a handshake step after each, until
  // the handshake ends; what the server sent back in *pOut, the pieces
  // used in *pnUsed.
  Status Drive(Engine* p, const std::vector<std::string>& pieces, std::string* pOut, std::size_t* pnUsed = nullptr) {
    Status status = Status::kWantInput;
    std::size_t nUsed = 0;
    for (const std::string& piece : pieces) {
      ++nUsed;
      if (pnUsed) *pnUsed = nUsed;
      PutInput(p, piece.data(), piece.size());
      status = Handshake(p);
      char buf[256];
      while (std::size_t n = TakeOutput(p, buf, sizeof buf)) pOut->append(buf, n);
      if (status != Status::kWantInput) break;
    }
    return status;
  }

  SecurityFunctionTableW m_table{};
  CFakeSchannel m_fake;
  Context* m_pContext = nullptr;
};

TEST_F(TlsServerFakeSchannel, FlightsInAnyPiecesMakeOneHandshakeAndTheBytesAfterItAreTheFirstData) {
  const std::vector<std::vector<std::string>> splits = {
      {"HEL", "LO", "FI", "N", "D\x03" "abc"},
      {"HELLOF", "IN" "D\x03" "ab", "c"},
      {"HELLO" "FIN" "D\x03" "abc"},
  };
  for (const auto& pieces : splits) {
    m_fake.contextGiven.clear();
    std::string strError, out;
    Engine* p = CreateEngine(m_pContext, true, "", strError);
    std::size_t i = 0;
    ASSERT_EQ(Drive(p, pieces, &out, &i), Status::kOk) << pieces[0] << ": " << ErrorText(p);
    EXPECT_EQ(out, "S-HELLOS-FIN") << pieces[0];
    // Only the call that made the context went without one.
    ASSERT_GE(m_fake.contextGiven.size(), 2u);
    EXPECT_TRUE(m_fake.contextGiven.back());
    EXPECT_EQ(std::count(m_fake.contextGiven.begin(), m_fake.contextGiven.end(), false),
              pieces[0] == "HEL" ? 2 : 1) << pieces[0];
    std::string data;
    while (data.size() < 3) {
      char buf[8];
      std::size_t n = 0;
      const Status status = Read(p, buf, sizeof buf, &n);
      data.append(buf, n);
      if (status == Status::kWantInput) {
        if (i >= pieces.size()) break;
        PutInput(p, pieces[i].data(), pieces[i].size());
        ++i;
      } else if (status != Status::kOk) {
        break;
      }
    }
    EXPECT_EQ(data, "abc") << pieces[0];
    ASSERT_EQ(Write(p, "xyz", 3), Status::kOk);
    CloseNotify(p);
    char buf[32];
    const std::size_t n = TakeOutput(p, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), std::string("D\x03" "xyzCLOSE", 10));
    FreeEngine(p);
  }
  for (ULONG nReq : m_fake.requests) {
    EXPECT_EQ(nReq & (ASC_REQ_MUTUAL_AUTH | ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM | ASC_REQ_CONFIDENTIALITY),
              static_cast<ULONG>(ASC_REQ_MUTUAL_AUTH | ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM |
                                 ASC_REQ_CONFIDENTIALITY));
  }
}

TEST_F(TlsServerFakeSchannel, TheSessionsTermsAndTheClientsCertificateAreJudgedAfterTheHandshake) {
  const CStore good{kGood}, other{kOtherCaLeaf};
  PCCERT_CONTEXT pGood = good.First(), pOther = other.First();
  struct Case {
    DWORD dwProtocol;
    const wchar_t* pszSuite;
    PCCERT_CONTEXT pCert;
    const char* pszError;    // the handshake's failure, or empty
    const char* pszProblem;  // the certificate's fault, or empty
  } cases[] = {
      {SP_PROT_TLS1_2_SERVER, L"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", nullptr, "", ""},
      {SP_PROT_TLS1_2_SERVER, L"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", pGood, "", ""},
      {SP_PROT_TLS1_3_SERVER, L"TLS_AES_128_GCM_SHA256", pOther, "", "unable to get local issuer certificate"},
      {SP_PROT_TLS1_2_SERVER, L"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384", nullptr,
       "handshake: the client agreed on TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384, not an ephemeral exchange with an AEAD "
       "cipher", ""},
      {SP_PROT_TLS1_2_SERVER, L"TLS_RSA_WITH_AES_256_GCM_SHA384", nullptr,
       "handshake: the client agreed on TLS_RSA_WITH_AES_256_GCM_SHA384, not an ephemeral exchange with an AEAD cipher",
       ""},
      {SP_PROT_TLS1_1_SERVER, L"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", nullptr,
       "handshake: the client agreed on a protocol older than TLS 1.2", ""},
  };
  for (const Case& c : cases) {
    m_fake.dwProtocol = c.dwProtocol;
    m_fake.strSuite = c.pszSuite;
    m_fake.pClientCert = c.pCert;
    std::string strError, out;
    Engine* p = CreateEngine(m_pContext, true, "", strError);
    const Status status = Drive(p, {"HELLOFIN"}, &out);
    if (*c.pszError) {
      EXPECT_EQ(status, Status::kFailed);
      EXPECT_EQ(ErrorText(p), c.pszError);
    } else {
      ASSERT_EQ(status, Status::kOk) << ErrorText(p);
      Peer peer;
      GetPeer(p, peer);
      EXPECT_EQ(peer.bCertificate, c.pCert != nullptr);
      EXPECT_EQ(peer.bVerified, c.pCert != nullptr && !*c.pszProblem);
      EXPECT_EQ(peer.strProblem, c.pszProblem);
      if (c.pCert) {
        EXPECT_EQ(peer.strSubject, "O=Corp, CN=dc01.corp.example");
      }
      EXPECT_EQ(peer.strProtocol, c.dwProtocol == SP_PROT_TLS1_3_SERVER ? "TLSv1.3" : "TLSv1.2");
    }
    FreeEngine(p);
  }
  m_fake.pClientCert = nullptr;
  ::CertFreeCertificateContext(pGood);
  ::CertFreeCertificateContext(pOther);
}

TEST_F(TlsServerFakeSchannel, AFailedFlightSendsItsAlertAndEndsTheHandshake) {
  m_fake.lastFlight = SEC_E_CERT_UNKNOWN;
  std::string strError, out;
  Engine* p = CreateEngine(m_pContext, true, "", strError);
  EXPECT_EQ(Drive(p, {"HELLO", "FIN"}, &out), Status::kFailed);
  EXPECT_EQ(out, "S-HELLOALERT");
  EXPECT_EQ(ErrorText(p), "handshake: Schannel status 0x80090327");
  FreeEngine(p);
}

}  // namespace
#endif
