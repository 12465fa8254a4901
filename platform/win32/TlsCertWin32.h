// The certificate work of the Windows TLS engine, on the system's own
// certificate calls (crypt32): PEM files into memory stores, a certificate
// of the machine's store by its thumbprint, the names a certificate
// carries, and the verification of a peer's certificate against the site's
// CA file and revocation lists rather than the system's roots.
//
// Internal to platform/win32/ (TlsWin32.cpp and its tests). Texts are UTF-8.
// The reasons a verification gives are worded as the Linux side's, so that
// a refused client reads the same on both.
#pragma once

#define SECURITY_WIN32
#include <windows.h>
// windows.h first: the others need its types.
#include <wincrypt.h>

#include <string>
#include <vector>

namespace tls_system {

// UTF-8 and the system's wide text.
std::wstring Widen(const std::string& s);
std::string Narrow(const wchar_t* p, size_t n);
// A whole file of at most 1 MiB; false when it cannot be read.
bool ReadFileBytes(const std::string& strPath, std::string& bytes);

// Every "BEGIN CERTIFICATE" block of a PEM file into the store: how many
// were added, -1 when the file cannot be read.
int LoadPemCertificates(const std::string& strPath, HCERTSTORE hStore);
// Every "BEGIN X509 CRL" block of a PEM file into the store, the same way.
int LoadPemCrls(const std::string& strPath, HCERTSTORE hStore);

// A thumbprint as the certificate dialogs show it: 40 hexadecimal digits,
// with blanks or colons between them allowed, and the invisible direction
// mark a copy from the dialog brings with it ignored. False for anything
// else (a file path).
bool ParseThumbprint(const std::string& strText, BYTE hash[20]);
// The certificate of the machine's "My" store with this SHA-1 thumbprint,
// or nullptr. The caller frees it.
PCCERT_CONTEXT FindMachineCertificate(const BYTE hash[20]);

// A name on one line in the order it is encoded, "O=Corp, CN=dc01".
std::string NameText(const CERT_NAME_BLOB& name);
// The common names of the subject and the DNS names of the alternative
// names. A name with a zero byte inside is left out: it can only be a
// forgery of another name.
std::vector<std::string> CertificateNames(PCCERT_CONTEXT pCert);
// The DNS names and the IPv4 addresses (dotted) of the alternative names.
void AlternativeNames(PCCERT_CONTEXT pCert, std::vector<std::string>& dns, std::vector<std::string>& ips);

// A client's certificate pLeaf, with the certificates it sent beside it in
// hSent (may be nullptr), at the time now: it must chain, through CA
// certificates it sent, to a certificate of hTrusted, each signed by the
// next, each in date, its issuers CA certificates that may sign
// certificates, the leaf fit for client authentication; and when hCrls is
// given (not nullptr), a current list of its issuer, signed by it, must be
// there and not name it. An empty text when it passes, else the first
// fault found.
std::string VerifyClientCertificate(PCCERT_CONTEXT pLeaf, HCERTSTORE hSent, HCERTSTORE hTrusted, HCERTSTORE hCrls,
                                    const FILETIME& now);

}  // namespace tls_system
