// Sealing on the system's libcrypto: EVP with AES-256-GCM. The key file is
// a private file (platform/PrivateFile.h) holding the raw key.
#include "platform/Seal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/PrivateFile.h"
#include "platform/Random.h"
#include "platform/Text.h"

namespace {

struct CCipherFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CCipher = std::unique_ptr<EVP_CIPHER_CTX, CCipherFree>;

// The library takes lengths as int: blocks beyond that are refused, which
// no state file of this system comes near.
constexpr size_t kMaxBlock = 0x7FFFFFFF - kSealOverheadBytes;

CString ErrnoText(const char* pszWhat, const std::string& path, int err) {
  return FromUtf8(std::string(pszWhat) + " " + path + ": " + std::strerror(err));
}

}  // namespace

BOOL SealBytes(const CSealKey& key, const void* pAad, size_t nAad, const void* p, size_t n, std::string& sealed,
               CString& strError) {
  sealed.clear();
  if (!key.IsSet() || n > kMaxBlock || nAad > kMaxBlock) {
    strError = u"Sealing refused: no key, or a block too large";
    return FALSE;
  }
  std::string out(kSealNonceBytes + n + kSealTagBytes, '\0');
  auto* pOut = reinterpret_cast<unsigned char*>(out.data());
  if (!FillSystemRandom(pOut, kSealNonceBytes)) {
    strError = u"Sealing failed: the system's random source failed";
    return FALSE;
  }
  CCipher ctx(EVP_CIPHER_CTX_new());
  int nLen = 0;
  const bool bOK =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSealNonceBytes), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.Bytes(), pOut) == 1 &&
      (nAad == 0 || EVP_EncryptUpdate(ctx.get(), nullptr, &nLen, static_cast<const unsigned char*>(pAad),
                                      static_cast<int>(nAad)) == 1) &&
      (n == 0 || EVP_EncryptUpdate(ctx.get(), pOut + kSealNonceBytes, &nLen, static_cast<const unsigned char*>(p),
                                   static_cast<int>(n)) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), pOut + kSealNonceBytes + n, &nLen) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagBytes),
                          pOut + kSealNonceBytes + n) == 1;
  if (!bOK) {
    strError = u"Sealing failed: the system's cipher library refused AES-256-GCM";
    return FALSE;
  }
  sealed = std::move(out);
  return TRUE;
}

BOOL OpenSealed(const CSealKey& key, const void* pAad, size_t nAad, const void* p, size_t n, std::string& plain) {
  plain.clear();
  if (!key.IsSet() || n < kSealOverheadBytes || n - kSealOverheadBytes > kMaxBlock || nAad > kMaxBlock) return FALSE;
  const auto* pIn = static_cast<const unsigned char*>(p);
  const size_t nCipher = n - kSealOverheadBytes;
  std::string out(nCipher, '\0');
  unsigned char tag[kSealTagBytes];
  std::memcpy(tag, pIn + kSealNonceBytes + nCipher, sizeof tag);
  CCipher ctx(EVP_CIPHER_CTX_new());
  int nLen = 0;
  unsigned char final[16];
  const bool bOK =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSealNonceBytes), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.Bytes(), pIn) == 1 &&
      (nAad == 0 || EVP_DecryptUpdate(ctx.get(), nullptr, &nLen, static_cast<const unsigned char*>(pAad),
                                      static_cast<int>(nAad)) == 1) &&
      (nCipher == 0 || EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &nLen,
                                         pIn + kSealNonceBytes, static_cast<int>(nCipher)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagBytes), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), final, &nLen) == 1;
  if (!bOK) {
    SecureZero(out.data(), out.size());
    return FALSE;
  }
  plain = std::move(out);
  return TRUE;
}

int LoadSealKey(const CString& strPath, CSealKey& key, CString& strError) {
  key.Clear();
  std::string bytes;
  const int nRead = ReadPrivateFile(strPath, kSealKeyBytes + 1, bytes, strError);
  if (nRead <= 0) return nRead;
  if (bytes.size() != kSealKeyBytes) {
    SecureZero(bytes.data(), bytes.size());
    strError =
        FormatText(u"%s is not a key file (it must hold %u bytes)", strPath, static_cast<unsigned>(kSealKeyBytes));
    return -1;
  }
  key.Set(bytes.data());
  SecureZero(bytes.data(), bytes.size());
  return 1;
}

BOOL LoadOrCreateSealKey(const CString& strPath, CSealKey& key, CString& strError) {
  const int nLoaded = LoadSealKey(strPath, key, strError);
  if (nLoaded != 0) return nLoaded > 0;
  BYTE abKey[kSealKeyBytes];
  if (!FillSystemRandom(abKey, sizeof abKey)) {
    strError = u"No key could be made: the system's random source failed";
    return FALSE;
  }
  // The new key is written whole to a file of its own, then linked to the
  // key's name, which fails when another process kept one first: a key file
  // is never seen half-written and never replaced.
  const std::string path = ToUtf8(strPath);
  char szTag[32];
  std::snprintf(szTag, sizeof szTag, ".new-%ld", static_cast<long>(::getpid()));
  const std::string temp = path + szTag;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    SecureZero(abKey, sizeof abKey);
    strError = ErrnoText("Cannot create", temp, errno);
    return FALSE;
  }
  const bool bWritten = ::fchmod(fd, 0600) == 0 &&
                        ::write(fd, abKey, sizeof abKey) == static_cast<ssize_t>(sizeof abKey) && ::fsync(fd) == 0;
  int err = errno;
  SecureZero(abKey, sizeof abKey);
  ::close(fd);
  if (!bWritten) {
    ::unlink(temp.c_str());
    strError = ErrnoText("Cannot write", temp, err);
    return FALSE;
  }
  const bool bLinked = ::link(temp.c_str(), path.c_str()) == 0;
  err = errno;
  ::unlink(temp.c_str());
  if (!bLinked && err != EEXIST) {
    strError = ErrnoText("Cannot keep the key as", path, err);
    return FALSE;
  }
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return LoadSealKey(strPath, key, strError) > 0;
}
