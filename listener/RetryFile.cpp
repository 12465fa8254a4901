// Where the retry list is kept and the key it is enciphered under.
#include <cstring>

#include "agent/SecurityKeyStore.h"
#include "listener/RetryList.h"
#include "platform/Module.h"
#include "platform/Registry.h"
#include "support/RegistryKey.h"

CString RetryFilePath() {
  // A package keeps the changing data apart from the configuration.
  CString strFolder;
  if (GetEnv(u"CREDFLOW_DATA_DIR", strFolder) && !strFolder.IsEmpty()) {
    if (strFolder[strFolder.GetLength() - 1] != u'/') strFolder += u'/';
    return strFolder + kRetryFileName;
  }
  const CString strRegistry = RegGetFilePath();
  const int nSlash = strRegistry.ReverseFind(u'/');
  return (nSlash >= 0 ? strRegistry.Left(nSlash + 1) : CString()) + kRetryFileName;
}

std::unique_ptr<CRetryStore> MakeRetryStore(CString* pstrProblem) {
  if (GetProductRegistryKey().GetBool(kRetryInMemoryValue, 0)) {
    if (pstrProblem) {
      *pstrProblem = FormatText(u"The retry list is kept in memory only (\"%s\" is 1 in the product key).",
                                kRetryInMemoryValue);
    }
    return nullptr;
  }
  // The key is derived as the security keys' is, from this machine's
  // identity, under a key-set name of the list's own: a copy of the file is
  // of no use on another machine, and no key is stored anywhere.
  CSecurityKeyStore store;
  BYTE abKey[CSecurityKeyStore::kProtectionBufferBytes] = {};
  DWORD dwSize = sizeof abKey;
  if (!store.GetProtectionText(kRetryKeySet, abKey, dwSize)) {
    if (pstrProblem) *pstrProblem = u"The retry file's key could not be derived.";
    return nullptr;
  }
  std::string strKey(reinterpret_cast<const char*>(abKey), dwSize);
  SecureZero(abKey, sizeof abKey);
  return std::make_unique<CRetryStore>(RetryFilePath(), std::move(strKey));
}
