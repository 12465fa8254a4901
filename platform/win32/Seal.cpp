// Sealing on CNG (platform/win32/SealWin32.cpp). The key file holds the key
// protected by DPAPI with the machine's key; the data folder's owner-only
// access list keeps other accounts from the file.
#include "platform/Seal.h"

#include <cstdint>
#include <cstring>

#include "platform/AtomicFile.h"
#include "platform/win32/ErrorText.h"
#include "platform/win32/Win32.h"

namespace {

// A key file is a DPAPI blob of a few hundred bytes.
constexpr size_t kMaxKeyFileBytes = 64 * 1024;

std::uint8_t* Bytes(std::string& s) { return reinterpret_cast<std::uint8_t*>(s.data()); }

}  // namespace

BOOL SealBytes(const CSealKey& key, const void* pAad, size_t nAad, const void* p, size_t n, std::string& sealed,
               CString& strError) {
  sealed.clear();
  if (!key.IsSet() || n > 0x7FFFFFFF - kSealOverheadBytes) {
    strError = u"Sealing refused: no key, or a block too large";
    return FALSE;
  }
  std::string out(kSealNonceBytes + n + kSealTagBytes, '\0');
  if (!win32::SystemRandom(out.data(), kSealNonceBytes)) {
    strError = u"Sealing failed: the system's random source failed";
    return FALSE;
  }
  const DWORD dwError = win32::AesGcmSeal(key.Bytes(), Bytes(out), pAad, nAad, p, n, Bytes(out) + kSealNonceBytes,
                                          Bytes(out) + kSealNonceBytes + n);
  if (dwError != 0) {
    strError = FormatText(u"Sealing failed: %s", Win32ErrorText(dwError));
    return FALSE;
  }
  sealed = std::move(out);
  return TRUE;
}

BOOL OpenSealed(const CSealKey& key, const void* pAad, size_t nAad, const void* p, size_t n, std::string& plain) {
  plain.clear();
  if (!key.IsSet() || n < kSealOverheadBytes || n - kSealOverheadBytes > 0x7FFFFFFF) return FALSE;
  const auto* pIn = static_cast<const std::uint8_t*>(p);
  const size_t nCipher = n - kSealOverheadBytes;
  std::string out(nCipher, '\0');
  if (win32::AesGcmOpen(key.Bytes(), pIn, pAad, nAad, pIn + kSealNonceBytes, nCipher, pIn + kSealNonceBytes + nCipher,
                        out.data()) != 0) {
    SecureZero(out.data(), out.size());
    return FALSE;
  }
  plain = std::move(out);
  return TRUE;
}

int LoadSealKey(const CString& strPath, CSealKey& key, CString& strError) {
  key.Clear();
  std::string blob;
  const int nRead = ReadWholeFile(strPath, kMaxKeyFileBytes, blob, strError);
  if (nRead <= 0) return nRead;
  std::string bytes;
  const DWORD dwError = win32::UnprotectForMachine(blob.data(), blob.size(), bytes);
  if (dwError != 0 || bytes.size() != kSealKeyBytes) {
    SecureZero(bytes.data(), bytes.size());
    strError = FormatText(u"%s cannot be opened with this machine's key: %s", strPath,
                          dwError ? Win32ErrorText(dwError) : CString(u"it does not hold a key"));
    return -1;
  }
  key.Set(bytes.data());
  SecureZero(bytes.data(), bytes.size());
  return 1;
}

BOOL LoadOrCreateSealKey(const CString& strPath, CSealKey& key, CString& strError) {
  const int nLoaded = LoadSealKey(strPath, key, strError);
  if (nLoaded != 0) return nLoaded > 0;
  std::uint8_t abKey[kSealKeyBytes];
  if (!win32::SystemRandom(abKey, sizeof abKey)) {
    strError = u"No key could be made: the system's random source failed";
    return FALSE;
  }
  std::string blob;
  DWORD dwError = win32::ProtectForMachine(abKey, sizeof abKey, blob);
  SecureZero(abKey, sizeof abKey);
  if (dwError != 0) {
    strError = FormatText(u"The new key could not be protected: %s", Win32ErrorText(dwError));
    return FALSE;
  }
  // Written whole to a file of its own, then renamed to the key's name
  // without replacing: a key that another process kept first wins.
  std::uint32_t nTag = 0;
  win32::SystemRandom(&nTag, sizeof nTag);
  const CString strTemp = FormatText(u"%s.new-%08x", strPath, static_cast<unsigned>(nTag));
  void* h = win32::OpenFileHandle(strTemp, win32::kAccessWrite, 0, win32::kCreateAlways, false, &dwError);
  if (!h) {
    strError = FormatText(u"Cannot create %s: %s", strTemp, Win32ErrorText(dwError));
    return FALSE;
  }
  dwError = win32::WriteHandle(h, blob.data(), static_cast<std::uint32_t>(blob.size()));
  if (dwError == 0) dwError = win32::FlushHandle(h);
  win32::CloseFileHandle(h);
  if (dwError == 0) {
    dwError = win32::RenamePath(strTemp, strPath, false);
    if (dwError == ERROR_ALREADY_EXISTS || dwError == ERROR_FILE_EXISTS) dwError = 0;
  }
  DWORD dwIgnored = 0;
  win32::RemoveFile(strTemp, &dwIgnored);
  if (dwError != 0) {
    strError = FormatText(u"Cannot keep the key as %s: %s", strPath, Win32ErrorText(dwError));
    return FALSE;
  }
  return LoadSealKey(strPath, key, strError) > 0;
}
