// The decoding of a stored security key on arbitrary value data: enciphered
// (a multiple of 8 bytes) or plain, of any length. It must stay within the
// value's buffer, and a key it accepts must encode and decode to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/SecurityKeyStore.h"
#include "crypto/Blowfish.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char kProtection[40] = "0123-4567-89AB-CDEF-0123-4567-89AB-CDEF";
  static const CBlowfish cipher(kProtection, sizeof kProtection);

  BYTE abValue[CSecurityKeyStore::kValueBytes] = {};
  std::memcpy(abValue, data, size < sizeof abValue ? size : sizeof abValue);
  CString strText;
  const BOOL bAccepted = CSecurityKeyStore::DecodeValue(abValue, static_cast<DWORD>(size), cipher, strText);
  if (strText.GetLength() > static_cast<int>(CSecurityKeyStore::kValueBytes)) std::abort();
  if (!bAccepted || strText.GetLength() > CSecurityKeyStore::kMaxKeyBytes) return 0;

  std::vector<BYTE> value;
  CString strReason;
  if (!CSecurityKeyStore::EncodeValue(strText, cipher, value, strReason)) {
    // Only a key of no characters, or holding a zero, cannot be stored: every
    // byte decodes to a character of the code page.
    if (!strText.IsEmpty() && strText.Find(u'\0') < 0) std::abort();
    return 0;
  }
  if (value.size() % 8 != 0 || value.size() > CSecurityKeyStore::kValueBytes) std::abort();
  BYTE abAgain[CSecurityKeyStore::kValueBytes] = {};
  std::memcpy(abAgain, value.data(), value.size());
  CString strAgain;
  if (!CSecurityKeyStore::DecodeValue(abAgain, static_cast<DWORD>(value.size()), cipher, strAgain)) std::abort();
  if (strAgain != strText) std::abort();
  return 0;
}
