#include "platform/UserAccount.h"

#include <pwd.h>
#include <cerrno>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Text.h"

BOOL GetUserAccountId(const CString& strName, DWORD& dwId) {
  const std::string strUser = ToUtf8(strName);
  if (strUser.empty()) return FALSE;
  long nSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(nSize > 0 ? static_cast<size_t>(nSize) : 16384);
  for (;;) {
    passwd entry{};
    passwd* pFound = nullptr;
    const int nError = getpwnam_r(strUser.c_str(), &entry, buffer.data(), buffer.size(), &pFound);
    if (nError == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (nError != 0 || !pFound) return FALSE;
    dwId = static_cast<DWORD>(pFound->pw_uid);
    return TRUE;
  }
}

// No password is changed here: see platform/UserAccount.h.
DWORD SetAccountPassword(const CString& /*strAccount*/, const CString& /*strNew*/, const CString* /*pstrOld*/) {
  return ERROR_NOT_SUPPORTED;
}

CString AccountErrorText(DWORD dwCode) {
  CString strText;
  if (FormatSystemMessage(dwCode, strText)) strText.TrimRight();
  return strText;
}

BOOL IsBuiltInAdministrator(const CString& /*strAccount*/, DWORD& dwError) {
  dwError = ERROR_NOT_SUPPORTED;
  return FALSE;
}
