// Where the retry list is kept, and the file of the former format, which is
// read once and then replaced by the journal.
#include <cstring>

#include "agent/SecurityKeyStore.h"
#include "crypto/Blowfish.h"
#include "crypto/Md5.h"
#include "listener/RetryCodec.h"
#include "listener/RetryList.h"
#include "platform/DataFolder.h"
#include "platform/Module.h"
#include "support/RegistryKey.h"

using namespace retrycodec;

namespace {

// The former file: magic, cipher length, then under Blowfish the payload
// length, its MD5 digest, the payload ("RL01", a count and the entries) and
// zero filler.
constexpr char kFileMagic[8] = {'K', 'O', 'R', 'R', 'E', 'T', 'R', 'Y'};
constexpr char kPlainMagic[4] = {'R', 'L', '0', '1'};

void PutU32At(std::string& s, size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t GetU32At(const std::string& s, size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

void Digest(const char* p, size_t n, BYTE (&digest)[CMd5::kDigestBytes]) {
  CMd5 md5;
  md5.Init();
  md5.Update(p, static_cast<DWORD>(n));
  md5.Final(digest);
}

}  // namespace

CRetryStore::~CRetryStore() { SecureZero(strLegacyKey.data(), strLegacyKey.size()); }

namespace legacyretry {

std::string Encode(const std::vector<const CRetryEntry*>& entries, const std::string& strKey) {
  std::string plain(kPlainMagic, sizeof kPlainMagic);
  CWriter w(plain);
  w.U32(static_cast<std::uint32_t>(entries.size()));
  for (const CRetryEntry* e : entries) EncodeEntry(w, *e);
  const size_t inner = 4 + CMd5::kDigestBytes + plain.size();
  const size_t padded = (inner + 7) / 8 * 8;
  std::string out(sizeof kFileMagic + 4 + padded, '\0');
  std::memcpy(out.data(), kFileMagic, sizeof kFileMagic);
  PutU32At(out, sizeof kFileMagic, static_cast<std::uint32_t>(padded));
  const size_t body = sizeof kFileMagic + 4;
  PutU32At(out, body, static_cast<std::uint32_t>(plain.size()));
  BYTE digest[CMd5::kDigestBytes];
  Digest(plain.data(), plain.size(), digest);
  std::memcpy(out.data() + body + 4, digest, sizeof digest);
  std::memcpy(out.data() + body + 4 + sizeof digest, plain.data(), plain.size());
  SecureZero(plain.data(), plain.size());
  CBlowfish bf(strKey.data(), static_cast<int>(strKey.size()));
  bf.Encrypt(out.data() + body, static_cast<DWORD>(padded));
  SecureZero(&bf, sizeof bf);
  return out;
}

BOOL Decode(const std::string& bytes, const std::string& strKey, std::vector<std::unique_ptr<CRetryEntry>>& entries) {
  entries.clear();
  const size_t head = sizeof kFileMagic + 4;
  if (bytes.size() < head || std::memcmp(bytes.data(), kFileMagic, sizeof kFileMagic) != 0) return FALSE;
  const size_t padded = GetU32At(bytes, sizeof kFileMagic);
  if (padded != bytes.size() - head || padded % 8 != 0 || padded < 4 + CMd5::kDigestBytes) return FALSE;
  std::string body = bytes.substr(head);
  CBlowfish bf(strKey.data(), static_cast<int>(strKey.size()));
  bf.Decrypt(body.data(), static_cast<DWORD>(body.size()));
  SecureZero(&bf, sizeof bf);
  const size_t plainSize = GetU32At(body, 0);
  BOOL bOK = FALSE;
  if (plainSize <= body.size() - 4 - CMd5::kDigestBytes) {
    const char* plain = body.data() + 4 + CMd5::kDigestBytes;
    BYTE digest[CMd5::kDigestBytes];
    Digest(plain, plainSize, digest);
    if (std::memcmp(digest, body.data() + 4, sizeof digest) == 0 && plainSize >= sizeof kPlainMagic &&
        std::memcmp(plain, kPlainMagic, sizeof kPlainMagic) == 0) {
      CReader r(plain + sizeof kPlainMagic, plainSize - sizeof kPlainMagic);
      std::uint32_t count = 0;
      bOK = r.U32(count);
      for (std::uint32_t i = 0; bOK && i < count; ++i) {
        auto e = std::make_unique<CRetryEntry>();
        bOK = DecodeEntry(r, *e);
        if (bOK) entries.push_back(std::move(e));
      }
      bOK = bOK && r.AtEnd();
    }
  }
  SecureZero(body.data(), body.size());
  if (!bOK) entries.clear();
  return bOK;
}

}  // namespace legacyretry

BOOL RetryJournalPath(CString& strPath, CString& strError) {
  CString strFolder;
  if (!GetDataFolder(strFolder, strError)) return FALSE;
  strPath = JoinPath(strFolder, kRetryJournalName);
  return TRUE;
}

std::unique_ptr<CRetryStore> MakeRetryStore(CString* pstrProblem, bool bCreateKey, bool bEvenInMemoryOnly) {
  if (!bEvenInMemoryOnly && GetProductRegistryKey().GetBool(kRetryInMemoryValue, 0)) {
    if (pstrProblem) {
      *pstrProblem =
          FormatText(u"The retry list is kept in memory only (\"%s\" is 1 in the product key).", kRetryInMemoryValue);
    }
    return nullptr;
  }
  CString strFolder, strError;
  if (!GetDataFolder(strFolder, strError)) {
    if (pstrProblem) *pstrProblem = strError;
    return nullptr;
  }
  auto pStore = std::make_unique<CRetryStore>();
  pStore->strJournalPath = JoinPath(strFolder, kRetryJournalName);
  const CString strKeyPath = JoinPath(strFolder, kRetryKeyName);
  const BOOL bKey = bCreateKey ? LoadOrCreateSealKey(strKeyPath, pStore->key, strError)
                               : LoadSealKey(strKeyPath, pStore->key, strError) > 0;
  if (!bKey) {
    if (pstrProblem) {
      *pstrProblem = strError.IsEmpty() ? FormatText(u"There is no retry list key %s yet.", strKeyPath)
                                        : FormatText(u"The retry list's key cannot be had: %s", strError);
    }
    return nullptr;
  }
  // The former file, enciphered under a key derived from this machine's
  // identity, is looked for only when it exists.
  pStore->strLegacyPath = JoinPath(strFolder, kRetryLegacyName);
  if (FileExists(pStore->strLegacyPath)) {
    CSecurityKeyStore store;
    BYTE abKey[CSecurityKeyStore::kProtectionBufferBytes] = {};
    DWORD dwSize = sizeof abKey;
    if (store.GetProtectionText(kRetryKeySet, abKey, dwSize)) {
      pStore->strLegacyKey.assign(reinterpret_cast<const char*>(abKey), dwSize);
    }
    SecureZero(abKey, sizeof abKey);
  }
  return pStore;
}
