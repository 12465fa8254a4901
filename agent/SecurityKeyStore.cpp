#include "agent/SecurityKeyStore.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "agent/FingerprintSalts.h"
#include "crypto/Checksum.h"
#include "crypto/Md5.h"
#include "platform/Registry.h"
#include "platform/SystemInfo.h"
#include "platform/Text.h"

namespace {

// The machine SID text of the process, looked up once.
std::mutex g_sidLock;
bool g_bSidLooked = false;
BOOL g_bSidFound = FALSE;
CString g_strSid;

constexpr DWORD kNameChars = 256;

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The CRC of the key text with its terminating zero byte, as stored.
DWORD KeyCrc(const char* pKey, size_t nKey) {
  CCrc32Checksum crc(CCrc32Checksum::kPolynomialCrc32);
  crc.Update(pKey, static_cast<DWORD>(nKey), 0xFFFFFFFF);
  const BYTE zero = 0;
  return crc.Continue(&zero, 1);
}

CString ValueName(UINT nSlot) { return FormatText(CSecurityKeyStore::kValueNameFormat, nSlot); }

}  // namespace

BOOL CSecurityKeyStore::GetMachineSid(CString& strSid) {
  std::lock_guard<std::mutex> lock(g_sidLock);
  if (!g_bSidLooked) {
    g_bSidLooked = true;
    char szName[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD nSize = sizeof szName;
    SID sid;
    DWORD cbSid = sizeof sid;
    char16_t szDomain[256];
    DWORD cchDomain = 256;
    SID_NAME_USE use;
    if (GetComputerNameA(szName, &nSize) &&
        LookupAccountNameW(nullptr, FromAnsi(szName).GetString(), &sid, &cbSid, szDomain, &cchDomain, &use)) {
      g_strSid = FormatSid(&sid);
      g_bSidFound = TRUE;
    } else {
      g_strSid = kUnknownSid;
    }
  }
  strSid = g_strSid;
  return g_bSidFound;
}

CString CSecurityKeyStore::FormatSid(PSID pSid) {
  const SID_IDENTIFIER_AUTHORITY* pAuthority = GetSidIdentifierAuthority(pSid);
  unsigned long long ullAuthority = 0;
  for (BYTE b : pAuthority->Value) ullAuthority = ullAuthority << 8 | b;
  CString s = FormatText(u"S-1-%I64u", ullAuthority);
  const BYTE nCount = *GetSidSubAuthorityCount(pSid);
  for (DWORD i = 0; i < nCount && i < SID_MAX_SUB_AUTHORITIES; ++i) s.AppendFormat(u"-%u", *GetSidSubAuthority(pSid, i));
  return s;
}

CString CSecurityKeyStore::KeySetPath(const CString& strIdentity, const CString& strKeySet) {
  return FormatText(kKeySetFormat, strIdentity, strKeySet);
}

BOOL CSecurityKeyStore::ReadValue(const CString& strIdentity, const CString& strKeySet, UINT nSlot, BYTE* pBuffer,
                                  DWORD& dwSize) {
  const CString strWanted = ValueName(nSlot);
  CRegHandle key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeySetPath(strIdentity, strKeySet).GetString(), 0, KEY_QUERY_VALUE,
                    key.Receive()) != ERROR_SUCCESS)
    return FALSE;
  char16_t szName[kNameChars + 1];
  for (DWORD i = 0;; ++i) {
    DWORD cchName = kNameChars + 1, cbData = dwSize, dwType = 0;
    LONG r = RegEnumValueW(key.Get(), i, szName, &cchName, nullptr, &dwType, pBuffer, &cbData);
    // A value too long for the buffers cannot be a slot; the ones after it may be.
    if (r == ERROR_MORE_DATA) continue;
    if (r != ERROR_SUCCESS) return FALSE;
    if (strWanted == CString(szName, static_cast<int>(cchName))) {
      dwSize = cbData;
      return TRUE;
    }
  }
}

BOOL CSecurityKeyStore::GetProtectionText(const CString& strKeySet, BYTE* pOut, DWORD& dwSize) {
  if (!pOut || dwSize < kProtectionBytes) {
    dwSize = kProtectionBytes;
    return FALSE;
  }
  m_identity.Compute();
  CString strSid;
  GetMachineSid(strSid);
  CString strName = strKeySet;
  const int nPrefix = CString(kFamilyPrefix).GetLength();
  if (strName.GetLength() >= nPrefix && strName.Left(nPrefix) == kFamilyPrefix) strName = strName.Mid(nPrefix);
  CString strText = m_identity.GetIdentityText() + u"-" + strName + u"-" + strSid;
  CString strFingerprint;
  CMd5 md5;
  md5.Fingerprint(ReadFingerprintSalts(), strText, strFingerprint);
  std::memset(pOut, 0, kProtectionBytes);
  WideToAnsiBuffer(strFingerprint.Str(), reinterpret_cast<char*>(pOut), kProtectionBytes - 1);
  strText.Wipe();
  strFingerprint.Wipe();
  dwSize = kProtectionBytes;
  return TRUE;
}

void CSecurityKeyStore::MakeProtectionCipher(const CString& strKeySet, std::optional<CBlowfish>& cipher) {
  BYTE abText[kProtectionBufferBytes] = {};
  DWORD dwSize = sizeof abText;
  GetProtectionText(strKeySet, abText, dwSize);
  cipher.emplace(abText, static_cast<int>(kProtectionBytes));
  SecureZero(abText, sizeof abText);
}

void CSecurityKeyStore::SetProtectionKey(const CString& strKeySet, CBlowfish& cipher) {
  BYTE abText[kProtectionBufferBytes] = {};
  DWORD dwSize = sizeof abText;
  GetProtectionText(strKeySet, abText, dwSize);
  cipher.SetKey(abText, static_cast<int>(kProtectionBytes));
  SecureZero(abText, sizeof abText);
}

BOOL CSecurityKeyStore::DecodeValue(BYTE (&abValue)[kValueBytes], DWORD dwSize, const CBlowfish& cipher,
                                    CString& strText) {
  if (dwSize > kValueBytes) dwSize = kValueBytes;
  cipher.Decrypt(abValue, dwSize);  // refused, and nothing done, unless whole blocks
  const char* p = reinterpret_cast<const char*>(abValue);
  const size_t n = strnlen(p, dwSize);
  BOOL bAccepted = FALSE;
  if (n > 9 && p[8] == ' ') {
    bool bDigits = true;
    for (int i = 0; i < 8; ++i) bDigits = bDigits && IsUpperHex(p[i]);
    if (bDigits) {
      char szCrc[9];
      std::snprintf(szCrc, sizeof szCrc, "%08X", static_cast<unsigned>(KeyCrc(p + 9, n - 9)));
      bAccepted = std::memcmp(szCrc, p, 8) == 0 ? TRUE : FALSE;
      SecureZero(szCrc, sizeof szCrc);
    }
  }
  strText.Wipe();
  strText = bAccepted ? FromAnsi(std::string_view(p + 9, n - 9)) : FromAnsi(std::string_view(p, n));
  return bAccepted;
}

BOOL CSecurityKeyStore::EncodeValue(const CString& strKey, const CBlowfish& cipher, std::vector<BYTE>& value,
                                    CString& strReason) {
  value.clear();
  if (strKey.IsEmpty()) {
    strReason = u"the key is empty";
    return FALSE;
  }
  if (strKey.Find(u'\0') >= 0) {
    strReason = u"the key holds a zero character";
    return FALSE;
  }
  if (strKey.GetLength() > kMaxKeyBytes) {
    strReason = FormatText(u"the key is longer than %d characters", kMaxKeyBytes);
    return FALSE;
  }
  bool bLossy = false;
  std::string strAnsi = WideToAnsi(strKey.Str(), &bLossy);
  if (bLossy) {
    SecureZero(strAnsi.data(), strAnsi.size());
    strReason = u"the key holds a character that the agents' code page (Windows-1252) does not have";
    return FALSE;
  }
  const char* achKey = strAnsi.data();
  const size_t nKey = strAnsi.size();
  // "XXXXXXXX <key>" and its zero byte, zero-padded to whole blocks.
  const size_t nPlain = 9 + nKey + 1;
  value.assign((nPlain + 7) / 8 * 8, 0);
  char szCrc[10];
  std::snprintf(szCrc, sizeof szCrc, "%08X ", static_cast<unsigned>(KeyCrc(achKey, nKey)));
  std::memcpy(value.data(), szCrc, 9);
  std::memcpy(value.data() + 9, achKey, nKey);
  SecureZero(strAnsi.data(), strAnsi.size());
  cipher.Encrypt(value.data(), static_cast<DWORD>(value.size()));
  return TRUE;
}

BOOL CSecurityKeyStore::GetKey(const CString& strKeySet, UINT nSlot, CString& strKey, BOOL& bAccepted) {
  strKey.Wipe();
  bAccepted = FALSE;
  m_identity.Compute();
  BYTE abValue[kValueBytes] = {};
  DWORD dwSize = kValueBytes;
  if (!ReadValue(m_identity.GetIdentityText(), strKeySet, nSlot, abValue, dwSize)) return FALSE;
  std::optional<CBlowfish> cipher;
  MakeProtectionCipher(strKeySet, cipher);
  bAccepted = DecodeValue(abValue, dwSize, *cipher, strKey);
  SecureZero(abValue, sizeof abValue);
  SecureZero(&*cipher, sizeof(CBlowfish));
  return TRUE;
}

BOOL CSecurityKeyStore::GetKeys(const CString& strKeySet, CStringArray& astrKeys, std::vector<UINT>* pSlots) {
  if (pSlots) pSlots->clear();
  for (CString& s : astrKeys) s.Wipe();
  astrKeys.clear();
  // Room for every slot: growing would leave copies of keys behind.
  astrKeys.reserve(kSlots);
  m_identity.Compute();
  CRegHandle key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeySetPath(m_identity.GetIdentityText(), strKeySet).GetString(), 0,
                    KEY_QUERY_VALUE, key.Receive()) != ERROR_SUCCESS)
    return FALSE;
  // One pass over the key set's values finds every slot as GetKey does (the
  // value named exactly "Key <slot>", values too long passed over); the
  // protection key's schedule is made once, for this call only.
  CString astrFound[kSlots];
  BOOL abAccepted[kSlots] = {};
  bool abSeen[kSlots] = {};
  CString astrNames[kSlots];
  for (UINT nSlot = 0; nSlot < kSlots; ++nSlot) astrNames[nSlot] = ValueName(nSlot);
  std::optional<CBlowfish> cipher;
  BYTE abValue[kValueBytes];
  char16_t szName[kNameChars + 1];
  for (DWORD i = 0;; ++i) {
    DWORD cchName = kNameChars + 1, cbData = kValueBytes, dwType = 0;
    std::memset(abValue, 0, sizeof abValue);
    const LONG r = RegEnumValueW(key.Get(), i, szName, &cchName, nullptr, &dwType, abValue, &cbData);
    if (r == ERROR_MORE_DATA) continue;
    if (r != ERROR_SUCCESS) break;
    const CString strName(szName, static_cast<int>(cchName));
    for (UINT nSlot = 0; nSlot < kSlots; ++nSlot) {
      if (abSeen[nSlot] || !(strName == astrNames[nSlot])) continue;
      abSeen[nSlot] = true;
      if (!cipher) MakeProtectionCipher(strKeySet, cipher);
      abAccepted[nSlot] = DecodeValue(abValue, cbData, *cipher, astrFound[nSlot]);
      break;
    }
  }
  SecureZero(abValue, sizeof abValue);
  if (cipher) SecureZero(&*cipher, sizeof(CBlowfish));
  for (UINT nSlot = 0; nSlot < kSlots; ++nSlot) {
    if (abAccepted[nSlot]) {
      astrKeys.push_back(astrFound[nSlot]);
      if (pSlots) pSlots->push_back(nSlot);
    }
    astrFound[nSlot].Wipe();
  }
  return astrKeys.empty() ? FALSE : TRUE;
}

LONG CSecurityKeyStore::SetKey(const CString& strKeySet, UINT nSlot, const CString& strKey, CString& strReason) {
  if (nSlot >= kSlots) {
    strReason = u"no such slot";
    return ERROR_INVALID_PARAMETER;
  }
  m_identity.Compute();
  std::optional<CBlowfish> cipher;
  MakeProtectionCipher(strKeySet, cipher);
  std::vector<BYTE> value;
  BOOL bEncoded = EncodeValue(strKey, *cipher, value, strReason);
  SecureZero(&*cipher, sizeof(CBlowfish));
  if (!bEncoded) return ERROR_INVALID_DATA;

  CRegHandle key;
  LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, KeySetPath(m_identity.GetIdentityText(), strKeySet).GetString(), 0,
                           nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr, key.Receive(), nullptr);
  if (r == ERROR_SUCCESS) {
    // A value whose name differs only in case ("key 3") would keep its name
    // when written, and the slot would stay unseen: replace it.
    const CString strName = ValueName(nSlot);
    char16_t szName[kNameChars + 1];
    for (DWORD i = 0;; ++i) {
      DWORD cchName = kNameChars + 1;
      LONG e = RegEnumValueW(key.Get(), i, szName, &cchName, nullptr, nullptr, nullptr, nullptr);
      if (e == ERROR_MORE_DATA) continue;
      if (e != ERROR_SUCCESS) break;
      CString strFound(szName, static_cast<int>(cchName));
      if (strFound.CompareNoCase(strName) == 0) {
        if (strFound != strName) RegDeleteValueW(key.Get(), strFound.GetString());
        break;
      }
    }
    r = RegSetValueExW(key.Get(), strName.GetString(), 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
  }
  SecureZero(value.data(), value.size());
  return r;
}

LONG CSecurityKeyStore::DeleteKey(const CString& strKeySet, UINT nSlot) {
  if (nSlot >= kSlots) return ERROR_INVALID_PARAMETER;
  m_identity.Compute();
  CRegHandle key;
  LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeySetPath(m_identity.GetIdentityText(), strKeySet).GetString(), 0,
                         KEY_SET_VALUE, key.Receive());
  if (r != ERROR_SUCCESS) return r;
  return RegDeleteValueW(key.Get(), ValueName(nSlot).GetString());
}
