// Puts the certificate and private key of a store file (PKCS #12) into the
// machine's "My" store, as an administrator does with the certificate
// tools, and prints its thumbprint. For the Windows TLS test under Wine,
// whose prefix has no such tool.
//   cert-import.exe FILE.pfx PASSWORD
#include <windows.h>
// windows.h first: wincrypt.h needs its types.
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cert-import FILE.pfx PASSWORD\n");
    return 2;
  }
  FILE* f = _wfopen(argv[1], L"rb");
  if (!f) {
    std::fprintf(stderr, "cert-import: the file cannot be read\n");
    return 1;
  }
  std::vector<BYTE> bytes;
  BYTE buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), bytes.data()};
  // The key goes to this account's key set: Wine's import into the
  // machine's key set leaves a key that nobody finds again.
  HCERTSTORE hPfx = ::PFXImportCertStore(&blob, argv[2], 0);
  PCCERT_CONTEXT pCert = hPfx ? ::CertEnumCertificatesInStore(hPfx, nullptr) : nullptr;
  HCERTSTORE hMy = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY");
  if (!pCert || !hMy || !::CertAddCertificateContextToStore(hMy, pCert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr) ||
      !::CertControlStore(hMy, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
    std::fprintf(stderr, "cert-import: not imported (error %lu)\n", ::GetLastError());
    return 1;
  }
  BYTE hash[20];
  DWORD cb = sizeof hash;
  ::CertGetCertificateContextProperty(pCert, CERT_HASH_PROP_ID, hash, &cb);
  for (BYTE b : hash) std::printf("%02x", b);
  std::printf("\n");
  ::CertFreeCertificateContext(pCert);
  ::CertCloseStore(hMy, 0);
  ::CertCloseStore(hPfx, 0);
  return 0;
}
