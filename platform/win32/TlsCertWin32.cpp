#include "platform/win32/TlsCertWin32.h"

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/AlternativeNames.h"

namespace tls_system {

namespace {

// A chain longer than this is refused, as on the Linux side.
constexpr int kMaxChainDepth = 8;

// Each PEM block of the kind named by pszLabel, decoded, to add(der).
template <typename Add>
int ForEachPemBlock(const std::string& strPath, const char* pszLabel, Add add) {
  std::string text;
  if (!ReadFileBytes(strPath, text)) return -1;
  const std::string strBegin = std::string("-----BEGIN ") + pszLabel + "-----";
  const std::string strEnd = std::string("-----END ") + pszLabel + "-----";
  int nCount = 0;
  for (size_t at = text.find(strBegin); at != std::string::npos; at = text.find(strBegin, at)) {
    const size_t end = text.find(strEnd, at);
    if (end == std::string::npos) break;
    const DWORD nBlock = static_cast<DWORD>(end + strEnd.size() - at);
    DWORD cb = 0;
    if (::CryptStringToBinaryA(text.data() + at, nBlock, CRYPT_STRING_BASE64HEADER, nullptr, &cb, nullptr, nullptr)) {
      std::vector<BYTE> der(cb);
      if (::CryptStringToBinaryA(text.data() + at, nBlock, CRYPT_STRING_BASE64HEADER, der.data(), &cb, nullptr,
                                 nullptr) &&
          add(der.data(), cb))
        ++nCount;
    }
    at = end;
  }
  return nCount;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The alternative names of the certificate, from the extension's encoding.
void WalkAlternativeNames(PCCERT_CONTEXT pCert, std::vector<std::string>* pDns, std::vector<std::string>* pIps) {
  const PCERT_EXTENSION pExt = ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, pCert->pCertInfo->cExtension,
                                                   pCert->pCertInfo->rgExtension);
  if (pExt) ReadAlternativeNames(pExt->Value.pbData, pExt->Value.cbData, pDns, pIps);
}

template <typename T>
bool DecodeExtension(PCCERT_CONTEXT pCert, const char* pszOid, LPCSTR pszType, T*& pInfo) {
  pInfo = nullptr;
  const PCERT_EXTENSION pExt =
      ::CertFindExtension(pszOid, pCert->pCertInfo->cExtension, pCert->pCertInfo->rgExtension);
  if (!pExt) return false;
  DWORD cb = 0;
  return ::CryptDecodeObjectEx(X509_ASN_ENCODING, pszType, pExt->Value.pbData, pExt->Value.cbData,
                               CRYPT_DECODE_ALLOC_FLAG, nullptr, &pInfo, &cb) != FALSE;
}

bool SignedBy(PCCERT_CONTEXT pSubject, PCCERT_CONTEXT pIssuer) {
  return ::CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                                             const_cast<CERT_CONTEXT*>(pSubject), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                                             const_cast<CERT_CONTEXT*>(pIssuer), 0, nullptr) != FALSE;
}

bool SelfSigned(PCCERT_CONTEXT pCert) {
  return ::CertCompareCertificateName(X509_ASN_ENCODING, &pCert->pCertInfo->Subject, &pCert->pCertInfo->Issuer) &&
         SignedBy(pCert, pCert);
}

// A certificate of the store named as pCert's issuer whose key signed it
// (the caller frees it), or nullptr; bNameOnly set when one had the name
// but had not signed it.
PCCERT_CONTEXT FindIssuer(HCERTSTORE hStore, PCCERT_CONTEXT pCert, bool& bNameOnly) {
  PCCERT_CONTEXT p = nullptr;
  while ((p = ::CertFindCertificateInStore(hStore, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME,
                                           &pCert->pCertInfo->Issuer, p)) != nullptr) {
    if (SignedBy(pCert, p)) return p;
    bNameOnly = true;
  }
  return nullptr;
}

// The key usage bits, or all of them when the extension is absent.
BYTE KeyUsage(PCCERT_CONTEXT pCert) {
  BYTE bits = 0;
  return ::CertGetIntendedKeyUsage(X509_ASN_ENCODING, pCert->pCertInfo, &bits, 1) ? bits : 0xFF;
}

bool FitForClientAuthentication(PCCERT_CONTEXT pCert) {
  if (!(KeyUsage(pCert) & (CERT_DIGITAL_SIGNATURE_KEY_USAGE | CERT_KEY_AGREEMENT_KEY_USAGE))) return false;
  CERT_ENHKEY_USAGE* pUsage = nullptr;
  if (!DecodeExtension(pCert, szOID_ENHANCED_KEY_USAGE, X509_ENHANCED_KEY_USAGE, pUsage)) {
    // An extension that is there and cannot be read is not absent.
    return ::CertFindExtension(szOID_ENHANCED_KEY_USAGE, pCert->pCertInfo->cExtension,
                               pCert->pCertInfo->rgExtension) == nullptr;
  }
  bool bFit = false;
  for (DWORD i = 0; i < pUsage->cUsageIdentifier; ++i) {
    const std::string strOid = pUsage->rgpszUsageIdentifier[i];
    if (strOid == szOID_PKIX_KP_CLIENT_AUTH || strOid == "2.5.29.37.0") bFit = true;
  }
  ::LocalFree(pUsage);
  return bFit;
}

// Why the issuer at this place of the chain (nBelow CA certificates
// between it and the leaf) may not sign, or empty. A certificate of the
// CA file without the basic constraints is taken as the CA the site named;
// one the client sent must say it is a CA.
std::string IssuerProblem(PCCERT_CONTEXT pIssuer, bool bTrusted, DWORD nBelow) {
  CERT_BASIC_CONSTRAINTS2_INFO* pInfo = nullptr;
  if (DecodeExtension(pIssuer, szOID_BASIC_CONSTRAINTS2, X509_BASIC_CONSTRAINTS2, pInfo)) {
    const bool bCa = pInfo->fCA != FALSE;
    const bool bTooLong = pInfo->fPathLenConstraint && nBelow > pInfo->dwPathLenConstraint;
    ::LocalFree(pInfo);
    if (!bCa) return "invalid CA certificate";
    if (bTooLong) return "path length constraint exceeded";
  } else if (!bTrusted || ::CertFindExtension(szOID_BASIC_CONSTRAINTS2, pIssuer->pCertInfo->cExtension,
                                              pIssuer->pCertInfo->rgExtension)) {
    return "invalid CA certificate";
  }
  if (!(KeyUsage(pIssuer) & CERT_KEY_CERT_SIGN_KEY_USAGE)) return "key usage does not include certificate signing";
  return std::string();
}

bool SerialListed(PCCRL_CONTEXT pCrl, PCCERT_CONTEXT pCert) {
  for (DWORD i = 0; i < pCrl->pCrlInfo->cCRLEntry; ++i) {
    if (::CertCompareIntegerBlob(&pCrl->pCrlInfo->rgCRLEntry[i].SerialNumber, &pCert->pCertInfo->SerialNumber))
      return true;
  }
  return false;
}

// The leaf against the revocation lists of its issuer.
std::string RevocationProblem(PCCERT_CONTEXT pLeaf, PCCERT_CONTEXT pIssuer, HCERTSTORE hCrls, const FILETIME& now) {
  std::string strProblem = "unable to get certificate CRL";
  PCCRL_CONTEXT pCrl = nullptr;
  while ((pCrl = ::CertEnumCRLsInStore(hCrls, pCrl)) != nullptr) {
    if (!::CertCompareCertificateName(X509_ASN_ENCODING, &pCrl->pCrlInfo->Issuer, &pLeaf->pCertInfo->Issuer)) continue;
    if (!::CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CRL,
                                             const_cast<CRL_CONTEXT*>(pCrl), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                                             const_cast<CERT_CONTEXT*>(pIssuer), 0, nullptr)) {
      strProblem = "CRL signature failure";
      continue;
    }
    const LONG nTime = ::CertVerifyCRLTimeValidity(const_cast<FILETIME*>(&now), pCrl->pCrlInfo);
    if (nTime != 0) {
      strProblem = nTime < 0 ? "CRL is not yet valid" : "CRL has expired";
      continue;
    }
    const bool bListed = SerialListed(pCrl, pLeaf);
    ::CertFreeCRLContext(pCrl);
    return bListed ? "certificate revoked" : std::string();
  }
  return strProblem;
}

// The chain from the leaf to a certificate of the CA file, and the faults
// of each link, in the order the Linux side finds them.
std::string ChainProblem(std::vector<PCCERT_CONTEXT>& chain, HCERTSTORE hSent, HCERTSTORE hTrusted, HCERTSTORE hCrls,
                         const FILETIME& now) {
  bool bAnchored = false;
  for (int nDepth = 0; nDepth <= kMaxChainDepth && !bAnchored; ++nDepth) {
    const PCCERT_CONTEXT pCert = chain.back();
    bool bNameOnly = false;
    PCCERT_CONTEXT pIssuer = hTrusted ? FindIssuer(hTrusted, pCert, bNameOnly) : nullptr;
    if (pIssuer) {
      bAnchored = true;
    } else if (SelfSigned(pCert)) {
      return nDepth == 0 ? "self-signed certificate" : "self-signed certificate in certificate chain";
    } else if (hSent) {
      pIssuer = FindIssuer(hSent, pCert, bNameOnly);
    }
    if (!pIssuer) return bNameOnly ? "certificate signature failure" : "unable to get local issuer certificate";
    chain.push_back(pIssuer);
  }
  if (!bAnchored) return "certificate chain too long";
  if (!FitForClientAuthentication(chain[0])) return "unsupported certificate purpose";
  for (size_t i = 1; i < chain.size(); ++i) {
    const std::string strProblem = IssuerProblem(chain[i], i + 1 == chain.size(), static_cast<DWORD>(i - 1));
    if (!strProblem.empty()) return strProblem;
  }
  if (hCrls) {
    const std::string strProblem = RevocationProblem(chain[0], chain[1], hCrls, now);
    if (!strProblem.empty()) return strProblem;
  }
  for (PCCERT_CONTEXT pCert : chain) {
    const LONG nTime = ::CertVerifyTimeValidity(const_cast<FILETIME*>(&now), pCert->pCertInfo);
    if (nTime < 0) return "certificate is not yet valid";
    if (nTime > 0) return "certificate has expired";
  }
  return std::string();
}

}  // namespace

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

int LoadPemCertificates(const std::string& strPath, HCERTSTORE hStore) {
  return ForEachPemBlock(strPath, "CERTIFICATE", [hStore](const BYTE* p, DWORD cb) {
    return ::CertAddEncodedCertificateToStore(hStore, X509_ASN_ENCODING, p, cb, CERT_STORE_ADD_ALWAYS, nullptr) !=
           FALSE;
  });
}

int LoadPemCrls(const std::string& strPath, HCERTSTORE hStore) {
  return ForEachPemBlock(strPath, "X509 CRL", [hStore](const BYTE* p, DWORD cb) {
    return ::CertAddEncodedCRLToStore(hStore, X509_ASN_ENCODING, p, cb, CERT_STORE_ADD_ALWAYS, nullptr) != FALSE;
  });
}

bool ParseThumbprint(const std::string& strText, BYTE hash[20]) {
  static const std::string kDirectionMark = "\xE2\x80\x8E";
  size_t nDigits = 0;
  for (size_t i = 0; i < strText.size(); ++i) {
    const char c = strText[i];
    if (strText.compare(i, kDirectionMark.size(), kDirectionMark) == 0) {
      i += kDirectionMark.size() - 1;
      continue;
    }
    if (c == ' ' || c == ':') continue;
    const int n = HexDigit(c);
    if (n < 0 || nDigits == 40) return false;
    if (nDigits % 2 == 0) hash[nDigits / 2] = static_cast<BYTE>(n << 4);
    else hash[nDigits / 2] = static_cast<BYTE>(hash[nDigits / 2] | n);
    ++nDigits;
  }
  return nDigits == 40;
}

PCCERT_CONTEXT FindMachineCertificate(const BYTE hash[20]) {
  HCERTSTORE hMy = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, L"MY");
  if (!hMy) return nullptr;
  BYTE copy[20];
  std::memcpy(copy, hash, sizeof copy);
  CRYPT_HASH_BLOB blob{sizeof copy, copy};
  PCCERT_CONTEXT p = ::CertFindCertificateInStore(hMy, X509_ASN_ENCODING, 0, CERT_FIND_HASH, &blob, nullptr);
  ::CertCloseStore(hMy, 0);
  return p;
}

std::string NameText(const CERT_NAME_BLOB& name) {
  wchar_t buf[512];
  const DWORD n =
      ::CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&name), CERT_X500_NAME_STR, buf, 512);
  return n > 1 ? Narrow(buf, n - 1) : std::string();
}

std::vector<std::string> CertificateNames(PCCERT_CONTEXT pCert) {
  std::vector<std::string> names;
  CERT_NAME_INFO* pInfo = nullptr;
  DWORD cb = 0;
  if (::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_UNICODE_NAME, pCert->pCertInfo->Subject.pbData,
                            pCert->pCertInfo->Subject.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &pInfo, &cb)) {
    for (DWORD i = 0; i < pInfo->cRDN; ++i) {
      for (DWORD j = 0; j < pInfo->rgRDN[i].cRDNAttr; ++j) {
        const CERT_RDN_ATTR& attr = pInfo->rgRDN[i].rgRDNAttr[j];
        if (!attr.pszObjId || std::string(attr.pszObjId) != szOID_COMMON_NAME) continue;
        const auto* pText = reinterpret_cast<const wchar_t*>(attr.Value.pbData);
        size_t nChars = attr.Value.cbData / sizeof(wchar_t);
        // Some versions of the system count the terminating zero, some not.
        if (nChars > 0 && pText[nChars - 1] == L'\0') --nChars;
        if (nChars > 0 && ::wcsnlen(pText, nChars) == nChars) names.push_back(Narrow(pText, nChars));
      }
    }
    ::LocalFree(pInfo);
  }
  WalkAlternativeNames(pCert, &names, nullptr);
  return names;
}

void AlternativeNames(PCCERT_CONTEXT pCert, std::vector<std::string>& dns, std::vector<std::string>& ips) {
  WalkAlternativeNames(pCert, &dns, &ips);
}

std::string VerifyClientCertificate(PCCERT_CONTEXT pLeaf, HCERTSTORE hSent, HCERTSTORE hTrusted, HCERTSTORE hCrls,
                                    const FILETIME& now) {
  std::vector<PCCERT_CONTEXT> chain{::CertDuplicateCertificateContext(pLeaf)};
  const std::string strProblem = ChainProblem(chain, hSent, hTrusted, hCrls, now);
  for (PCCERT_CONTEXT p : chain) ::CertFreeCertificateContext(p);
  return strProblem;
}

}  // namespace tls_system
