// Certificates for the TLS tests, made at test time with libcrypto into a
// folder of the test's own: a site CA with its revocation list, the
// controller's certificate (for 127.0.0.1), and client certificates of every
// kind the controller must tell apart. No key outlives the test's folder.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

class CTestPki {
 public:
  struct Pair {
    std::string cert, key;
  };

  // Makes every file below dir (which must exist).
  explicit CTestPki(const std::filesystem::path& dir) : m_dir(dir) {
    EVP_PKEY* caKey = m_caKey = EVP_EC_gen("P-256");
    X509* ca = m_ca = Make(caKey, "Site CA", nullptr, caKey, 1, -3600, 30 * 86400, true, nullptr, nullptr);
    EVP_PKEY* otherKey = EVP_EC_gen("P-256");
    X509* other = Make(otherKey, "Other CA", nullptr, otherKey, 1, -3600, 30 * 86400, true, nullptr, nullptr);
    caFile = WriteCert("ca.pem", ca);
    otherCaFile = WriteCert("other-ca.pem", other);
    server = Leaf("server", "controller", ca, caKey, 10, -3600, 30 * 86400, "IP:127.0.0.1,DNS:localhost", "serverAuth");
    good = Leaf("good", "dc01.corp.example", ca, caKey, 11, -3600, 30 * 86400, "DNS:dc01.corp.example", "clientAuth");
    otherCa = Leaf("other", "dc01.corp.example", other, otherKey, 12, -3600, 30 * 86400, "DNS:dc01.corp.example",
                   "clientAuth");
    expired = Leaf("expired", "dc01.corp.example", ca, caKey, 13, -2 * 86400, -86400, "DNS:dc01.corp.example",
                   "clientAuth");
    revoked = Leaf("revoked", "dc01.corp.example", ca, caKey, 14, -3600, 30 * 86400, "DNS:dc01.corp.example",
                   "clientAuth");
    outside = Leaf("outside", "pc99.corp.example", ca, caKey, 15, -3600, 30 * 86400, "DNS:pc99.corp.example",
                   "clientAuth");
    crlFile = WriteCrl("ca.crl", ca, caKey, {14});
    X509_free(other);
    EVP_PKEY_free(otherKey);
  }
  ~CTestPki() {
    X509_free(m_ca);
    EVP_PKEY_free(m_caKey);
  }
  CTestPki(const CTestPki&) = delete;
  CTestPki& operator=(const CTestPki&) = delete;

  // The site CA's revocation list written again, revoking these serials
  // (the revoked certificate's is 14, the good one's 11).
  void RewriteCrl(const std::vector<long>& serials) { WriteCrl("ca.crl", m_ca, m_caKey, serials); }
  // A client certificate like the good one that expires nSeconds from now.
  Pair ShortLived(long nSeconds) {
    return Leaf("short", "dc01.corp.example", m_ca, m_caKey, 16, -3600, nSeconds, "DNS:dc01.corp.example",
                "clientAuth");
  }

  std::string caFile, otherCaFile, crlFile;
  Pair server, good, otherCa, expired, revoked, outside;

 private:
  static X509* Make(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial, long notBefore,
                    long notAfter, bool bCa, const char* san, const char* eku) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(x), notAfter);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Corp"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    Extend(x, &ctx, NID_basic_constraints, bCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
    Extend(x, &ctx, NID_key_usage, bCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    Extend(x, &ctx, NID_subject_key_identifier, "hash");
    if (issuer) Extend(x, &ctx, NID_authority_key_identifier, "keyid");
    if (san) Extend(x, &ctx, NID_subject_alt_name, san);
    if (eku) Extend(x, &ctx, NID_ext_key_usage, eku);
    X509_sign(x, issuerKey, EVP_sha256());
    return x;
  }
  static void Extend(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  Pair Leaf(const std::string& stem, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial, long notBefore,
            long notAfter, const char* san, const char* eku) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = Make(key, cn, issuer, issuerKey, serial, notBefore, notAfter, false, san, eku);
    Pair p{WriteCert(stem + ".pem", x), (m_dir / (stem + ".key")).string()};
    FILE* f = std::fopen(p.key.c_str(), "w");
    chmod(p.key.c_str(), 0600);
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
    return p;
  }
  std::string WriteCert(const std::string& name, X509* x) {
    const std::string path = (m_dir / name).string();
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    return path;
  }
  std::string WriteCrl(const std::string& name, X509* ca, EVP_PKEY* caKey, const std::vector<long>& serials) {
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca));
    ASN1_TIME* t = ASN1_TIME_new();
    X509_gmtime_adj(t, -60);
    X509_CRL_set1_lastUpdate(crl, t);
    X509_gmtime_adj(t, 30 * 86400);
    X509_CRL_set1_nextUpdate(crl, t);
    for (long serial : serials) {
      X509_REVOKED* r = X509_REVOKED_new();
      ASN1_INTEGER* n = ASN1_INTEGER_new();
      ASN1_INTEGER_set(n, serial);
      X509_REVOKED_set_serialNumber(r, n);
      X509_gmtime_adj(t, -30);
      X509_REVOKED_set_revocationDate(r, t);
      X509_CRL_add0_revoked(crl, r);
      ASN1_INTEGER_free(n);
    }
    ASN1_TIME_free(t);
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, caKey, EVP_sha256());
    const std::string path = (m_dir / name).string();
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509_CRL(f, crl);
    std::fclose(f);
    X509_CRL_free(crl);
    return path;
  }

  std::filesystem::path m_dir;
  X509* m_ca = nullptr;
  EVP_PKEY* m_caKey = nullptr;
};
