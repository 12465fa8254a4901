// The Windows TLS engine's certificate work on the system's own calls: a
// client's chain to the CA file, the revocation lists, the dates, the
// names, the thumbprint, and the server's context from the machine store.
#ifdef _WIN32
#include <gtest/gtest.h>

#include "platform/TlsSystem.h"
#include "platform/win32/TlsCertWin32.h"
#include "tests/platform/TlsFixtureWin32.h"

#include <cstdio>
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

}  // namespace
#endif
