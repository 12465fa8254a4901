#include <windows.h>

#include <aclapi.h>

#include <vector>

#include "platform/win32/AccessWin32.h"

namespace {

LPCWSTR Wide(const char16_t* psz) { return reinterpret_cast<LPCWSTR>(psz); }

// The process token's user and default owner.
struct CTokenSids {
  std::vector<BYTE> user;
  std::vector<BYTE> owner;
};

bool ReadTokenInformation(HANDLE hToken, TOKEN_INFORMATION_CLASS nClass, std::vector<BYTE>& buf) {
  DWORD cb = 0;
  ::GetTokenInformation(hToken, nClass, nullptr, 0, &cb);
  if (cb == 0) return false;
  buf.resize(cb);
  return ::GetTokenInformation(hToken, nClass, buf.data(), cb, &cb) != FALSE;
}

void CopySid(PSID pSid, std::vector<BYTE>& out) {
  const DWORD cb = ::GetLengthSid(pSid);
  out.assign(static_cast<BYTE*>(pSid), static_cast<BYTE*>(pSid) + cb);
}

DWORD ReadTokenSids(CTokenSids& sids) {
  HANDLE hToken = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &hToken)) return ::GetLastError();
  std::vector<BYTE> user, owner;
  const bool bRead = ReadTokenInformation(hToken, TokenUser, user) && ReadTokenInformation(hToken, TokenOwner, owner);
  const DWORD dwError = bRead ? 0 : ::GetLastError();
  ::CloseHandle(hToken);
  if (!bRead) return dwError ? dwError : ERROR_INVALID_FUNCTION;
  CopySid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, sids.user);
  CopySid(reinterpret_cast<TOKEN_OWNER*>(owner.data())->Owner, sids.owner);
  return 0;
}

// A security descriptor owned by the process's user whose protected list
// grants that user everything, inherited by what is made below the object.
// It points into its own members: neither copied nor moved.
class COwnerOnly {
 public:
  COwnerOnly() = default;
  COwnerOnly(const COwnerOnly&) = delete;
  COwnerOnly& operator=(const COwnerOnly&) = delete;

  // bAdministrators: the Administrators group is granted everything too.
  DWORD Build(bool bAdministrators = false) {
    CTokenSids sids;
    if (DWORD dwError = ReadTokenSids(sids)) return dwError;
    m_sid = sids.user;
    PSID pSid = m_sid.data();
    DWORD cbAdmins = SECURITY_MAX_SID_SIZE;
    m_admins.assign(cbAdmins, 0);
    if (bAdministrators && !::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, m_admins.data(), &cbAdmins))
      return ::GetLastError();
    const DWORD cbAce = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
    const DWORD cbAcl = sizeof(ACL) + cbAce + ::GetLengthSid(pSid) + (bAdministrators ? cbAce + cbAdmins : 0);
    m_acl.assign(cbAcl, 0);
    PACL pAcl = reinterpret_cast<PACL>(m_acl.data());
    if (!::InitializeAcl(pAcl, cbAcl, ACL_REVISION) ||
        !::AddAccessAllowedAceEx(pAcl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS,
                                 pSid) ||
        (bAdministrators && !::AddAccessAllowedAceEx(pAcl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                                     FILE_ALL_ACCESS, m_admins.data())) ||
        !::InitializeSecurityDescriptor(&m_sd, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&m_sd, pSid, FALSE) || !::SetSecurityDescriptorDacl(&m_sd, TRUE, pAcl, FALSE) ||
        !::SetSecurityDescriptorControl(&m_sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return ::GetLastError();
    }
    m_sa.nLength = sizeof m_sa;
    m_sa.lpSecurityDescriptor = &m_sd;
    m_sa.bInheritHandle = FALSE;
    return 0;
  }
  SECURITY_ATTRIBUTES* Attributes() { return &m_sa; }

 private:
  std::vector<BYTE> m_sid;
  std::vector<BYTE> m_admins;
  std::vector<BYTE> m_acl;
  SECURITY_DESCRIPTOR m_sd{};
  SECURITY_ATTRIBUTES m_sa{};
};

using win32::Privacy;

// bAdministrators: the Administrators group may own the object and be
// granted access too.
Privacy CheckList(HANDLE h, bool bAdministrators, std::uint32_t* pnError) {
  CTokenSids sids;
  if (DWORD dwError = ReadTokenSids(sids)) {
    *pnError = dwError;
    return Privacy::kSystemError;
  }
  PSID pOwner = nullptr;
  PACL pDacl = nullptr;
  PSECURITY_DESCRIPTOR pSd = nullptr;
  const DWORD dwError = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                          &pOwner, nullptr, &pDacl, nullptr, &pSd);
  if (dwError != ERROR_SUCCESS) {
    *pnError = dwError;
    return Privacy::kSystemError;
  }
  Privacy result = Privacy::kPrivate;
  auto isAdmins = [bAdministrators](PSID p) { return bAdministrators && ::IsWellKnownSid(p, WinBuiltinAdministratorsSid); };
  if (!pOwner ||
      (!::EqualSid(pOwner, sids.user.data()) && !::EqualSid(pOwner, sids.owner.data()) && !isAdmins(pOwner))) {
    result = Privacy::kOtherOwner;
  } else if (!pDacl) {
    // No list at all grants everyone everything.
    result = Privacy::kOpenToOthers;
  } else {
    for (DWORD i = 0; i < pDacl->AceCount && result == Privacy::kPrivate; ++i) {
      void* pAce = nullptr;
      if (!::GetAce(pDacl, i, &pAce)) {
        result = Privacy::kOpenToOthers;
        break;
      }
      const ACE_HEADER* pHeader = static_cast<const ACE_HEADER*>(pAce);
      // A denial takes nothing from privacy. An entry that grants, for
      // this object or for what is made below it, must name this account
      // or the system itself (LocalSystem, which may take any object
      // anyway); any other kind of entry (object, callback) is not
      // understood here and counts as granting.
      if (pHeader->AceType == ACCESS_DENIED_ACE_TYPE) continue;
      if (pHeader->AceType != ACCESS_ALLOWED_ACE_TYPE) {
        result = Privacy::kOpenToOthers;
        continue;
      }
      PSID pAceSid = &static_cast<ACCESS_ALLOWED_ACE*>(pAce)->SidStart;
      if (!::EqualSid(pAceSid, sids.user.data()) && !::IsWellKnownSid(pAceSid, WinLocalSystemSid) &&
          !isAdmins(pAceSid)) {
        result = Privacy::kOpenToOthers;
      }
    }
  }
  ::LocalFree(pSd);
  return result;
}

}  // namespace

namespace win32 {

std::uint32_t MakeOwnerOnlyFolder(const char16_t* pszPath, bool bAdministrators) {
  COwnerOnly security;
  if (DWORD dwError = security.Build(bAdministrators)) return dwError;
  return ::CreateDirectoryW(Wide(pszPath), security.Attributes()) ? 0 : ::GetLastError();
}

namespace {

// Examines an open object: its kind, whether it is a reparse point, and its
// list.
Privacy CheckHandle(HANDLE h, bool bFolder, std::uint32_t* pnError, bool bAdministrators = false) {
  Privacy result = Privacy::kPrivate;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    *pnError = ::GetLastError();
    result = Privacy::kSystemError;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    result = Privacy::kReparsePoint;
  } else if (((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != bFolder) {
    result = Privacy::kWrongKind;
  } else {
    result = CheckList(h, bAdministrators, pnError);
  }
  return result;
}

// The object itself, not what a reparse point there leads to.
HANDLE OpenObject(const char16_t* pszPath, DWORD dwAccess, Privacy* pPrivacy, std::uint32_t* pnError) {
  HANDLE h = ::CreateFileW(Wide(pszPath), dwAccess | READ_CONTROL | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE) return h;
  const DWORD dwError = ::GetLastError();
  if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND) {
    *pPrivacy = Privacy::kMissing;
  } else {
    *pnError = dwError;
    *pPrivacy = Privacy::kSystemError;
  }
  return nullptr;
}

}  // namespace

Privacy CheckPrivacy(const char16_t* pszPath, bool bFolder, std::uint32_t* pnError, bool bAdministrators) {
  *pnError = 0;
  Privacy result = Privacy::kPrivate;
  HANDLE h = OpenObject(pszPath, 0, &result, pnError);
  if (!h) return result;
  result = CheckHandle(h, bFolder, pnError, bAdministrators);
  ::CloseHandle(h);
  return result;
}

void* OpenPrivateFile(const char16_t* pszPath, Privacy* pPrivacy, std::uint32_t* pnError) {
  *pnError = 0;
  HANDLE h = OpenObject(pszPath, GENERIC_READ, pPrivacy, pnError);
  if (!h) return nullptr;
  *pPrivacy = CheckHandle(h, false, pnError);
  if (*pPrivacy == Privacy::kPrivate) return h;
  ::CloseHandle(h);
  return nullptr;
}

void* OpenPrivateFolder(const char16_t* pszPath, Privacy* pPrivacy, std::uint32_t* pnError) {
  *pnError = 0;
  HANDLE h = ::CreateFileW(Wide(pszPath), FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD dwError = ::GetLastError();
    if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND) {
      *pPrivacy = Privacy::kMissing;
    } else {
      *pnError = dwError;
      *pPrivacy = Privacy::kSystemError;
    }
    return nullptr;
  }
  *pPrivacy = CheckHandle(h, true, pnError);
  if (*pPrivacy == Privacy::kPrivate) return h;
  ::CloseHandle(h);
  return nullptr;
}

void* OpenPrivateFileForUpdate(const char16_t* pszPath, Privacy* pPrivacy, std::uint32_t* pnError) {
  *pnError = 0;
  const DWORD dwShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h = ::CreateFileW(Wide(pszPath), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, dwShare, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    *pPrivacy = CheckHandle(h, false, pnError);
    if (*pPrivacy == Privacy::kPrivate) return h;
    ::CloseHandle(h);
    return nullptr;
  }
  DWORD dwError = ::GetLastError();
  if (dwError == ERROR_FILE_NOT_FOUND) {
    COwnerOnly security;
    dwError = security.Build();
    if (dwError == 0) {
      h = ::CreateFileW(Wide(pszPath), GENERIC_READ | GENERIC_WRITE, dwShare, security.Attributes(), CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        *pPrivacy = Privacy::kPrivate;
        return h;
      }
      dwError = ::GetLastError();
    }
  }
  *pnError = dwError;
  *pPrivacy = Privacy::kSystemError;
  return nullptr;
}

void* CreateOwnerOnlyFile(const char16_t* pszPath, std::uint32_t* pnError) {
  COwnerOnly security;
  if (DWORD dwError = security.Build()) {
    *pnError = dwError;
    return nullptr;
  }
  HANDLE h = ::CreateFileW(Wide(pszPath), GENERIC_WRITE, 0, security.Attributes(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *pnError = ::GetLastError();
    return nullptr;
  }
  *pnError = 0;
  return h;
}

}  // namespace win32
