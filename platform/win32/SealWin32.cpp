#include <windows.h>
// clang-format off: bcrypt.h and dpapi.h need windows.h first.
#include <bcrypt.h>
#include <dpapi.h>
// clang-format on

#include <cstring>

#include "platform/win32/Win32.h"

namespace {

// The algorithm provider with its chaining mode set, and a key object made
// from the raw key; both released at the end of the operation.
class CAesGcmKey {
 public:
  explicit CAesGcmKey(const std::uint8_t* pKey) {
    m_status = ::BCryptOpenAlgorithmProvider(&m_hAlg, BCRYPT_AES_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(m_status)) {
      m_hAlg = nullptr;
      return;
    }
    m_status = ::BCryptSetProperty(m_hAlg, BCRYPT_CHAINING_MODE,
                                   reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                   sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
    if (BCRYPT_SUCCESS(m_status)) {
      m_status = ::BCryptGenerateSymmetricKey(m_hAlg, &m_hKey, nullptr, 0, const_cast<PUCHAR>(pKey), 32, 0);
    }
    if (!BCRYPT_SUCCESS(m_status)) m_hKey = nullptr;
  }
  ~CAesGcmKey() {
    if (m_hKey) ::BCryptDestroyKey(m_hKey);
    if (m_hAlg) ::BCryptCloseAlgorithmProvider(m_hAlg, 0);
  }
  CAesGcmKey(const CAesGcmKey&) = delete;
  CAesGcmKey& operator=(const CAesGcmKey&) = delete;
  BCRYPT_KEY_HANDLE Get() const { return m_hKey; }

 private:
  BCRYPT_ALG_HANDLE m_hAlg = nullptr;
  BCRYPT_KEY_HANDLE m_hKey = nullptr;
  NTSTATUS m_status = 0;
};

BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO ModeInfo(const std::uint8_t* pNonce, const void* pAad, std::size_t nAad,
                                               std::uint8_t* pTag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<PUCHAR>(pNonce);
  info.cbNonce = 12;
  info.pbAuthData = static_cast<PUCHAR>(const_cast<void*>(pAad));
  info.cbAuthData = static_cast<ULONG>(nAad);
  info.pbTag = pTag;
  info.cbTag = 16;
  return info;
}

// The statuses of CNG are not Windows error codes; a failure is reported as
// data the cipher would not take.
std::uint32_t FromStatus(NTSTATUS status) { return BCRYPT_SUCCESS(status) ? 0 : ERROR_INVALID_DATA; }

}  // namespace

namespace win32 {

std::uint32_t AesGcmSeal(const std::uint8_t* pKey, const std::uint8_t* pNonce, const void* pAad, std::size_t nAad,
                         const void* pPlain, std::size_t n, void* pCipher, std::uint8_t* pTag) {
  if (n > 0x7FFFFFFF || nAad > 0x7FFFFFFF) return ERROR_INVALID_PARAMETER;
  CAesGcmKey key(pKey);
  if (!key.Get()) return ERROR_INVALID_DATA;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = ModeInfo(pNonce, pAad, nAad, pTag);
  ULONG nDone = 0;
  UCHAR empty = 0;
  const NTSTATUS status =
      ::BCryptEncrypt(key.Get(), n ? static_cast<PUCHAR>(const_cast<void*>(pPlain)) : &empty, static_cast<ULONG>(n),
                      &info, nullptr, 0, n ? static_cast<PUCHAR>(pCipher) : &empty, static_cast<ULONG>(n), &nDone, 0);
  return FromStatus(status);
}

std::uint32_t AesGcmOpen(const std::uint8_t* pKey, const std::uint8_t* pNonce, const void* pAad, std::size_t nAad,
                         const void* pCipher, std::size_t n, const std::uint8_t* pTag, void* pPlain) {
  if (n > 0x7FFFFFFF || nAad > 0x7FFFFFFF) return ERROR_INVALID_PARAMETER;
  CAesGcmKey key(pKey);
  if (!key.Get()) return ERROR_INVALID_DATA;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = ModeInfo(pNonce, pAad, nAad, const_cast<std::uint8_t*>(pTag));
  ULONG nDone = 0;
  UCHAR empty = 0;
  const NTSTATUS status =
      ::BCryptDecrypt(key.Get(), n ? static_cast<PUCHAR>(const_cast<void*>(pCipher)) : &empty, static_cast<ULONG>(n),
                      &info, nullptr, 0, n ? static_cast<PUCHAR>(pPlain) : &empty, static_cast<ULONG>(n), &nDone, 0);
  return FromStatus(status);
}

std::uint32_t ProtectForMachine(const void* p, std::size_t n, std::string& strOut) {
  strOut.clear();
  DATA_BLOB in{static_cast<DWORD>(n), static_cast<BYTE*>(const_cast<void*>(p))};
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, L"KOR CredFlow key", nullptr, nullptr, nullptr,
                          CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return ::GetLastError();
  }
  strOut.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return 0;
}

std::uint32_t UnprotectForMachine(const void* p, std::size_t n, std::string& strOut) {
  strOut.clear();
  DATA_BLOB in{static_cast<DWORD>(n), static_cast<BYTE*>(const_cast<void*>(p))};
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return ::GetLastError();
  }
  strOut.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return 0;
}

}  // namespace win32
