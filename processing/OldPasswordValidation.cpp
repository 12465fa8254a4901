#include "processing/OldPasswordValidation.h"

#include <cstring>
#include <vector>

#include "listener/Connection.h"
#include "platform/Error.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "processing/LogonHelper.h"
#include "processing/OldPasswordThrottle.h"
#include "support/SystemError.h"
#include "support/TextHelpers.h"

namespace {

// The message buffer of a check holds at most this many characters.
constexpr int kMaxMessageChars = 511;

CString ErrorText() { return CSystemError().m_strText; }

template <typename... Args>
void SetMessage(CString& strMessage, const char16_t* pszFormat, const Args&... args) {
  strMessage.Format(pszFormat, args...);
  if (strMessage.GetLength() > kMaxMessageChars) strMessage = strMessage.Left(kMaxMessageChars);
}

// Statuses are shown as eight upper-case hexadecimal digits.
DWORD Hex(SECURITY_STATUS status) { return static_cast<DWORD>(status); }

bool NeedsCompletion(SECURITY_STATUS status) {
  return status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE;
}

// A token buffer of the package's maximum size, zero-filled, wiped when
// released: the client's answer is derived from the password's hash.
class CTokenBuffer {
 public:
  explicit CTokenBuffer(size_t nSize) : m_bytes(nSize, 0) {}
  ~CTokenBuffer() { SecureZero(m_bytes.data(), m_bytes.size()); }
  CTokenBuffer(const CTokenBuffer&) = delete;
  CTokenBuffer& operator=(const CTokenBuffer&) = delete;
  BYTE* Data() { return m_bytes.data(); }

 private:
  std::vector<BYTE> m_bytes;
};

// The identity takes the ANSI texts as they are; it only reads them.
unsigned char* IdentityText(const CNarrowText& text) {
  return reinterpret_cast<unsigned char*>(const_cast<char*>(text.Get()));
}
ULONG IdentityLength(const CNarrowText& text) { return static_cast<ULONG>(std::strlen(text.Get())); }

// Enables the privilege to act as part of the operating system, which a
// logon on the domain's behalf asks for; it stays enabled for the process.
BOOL EnableTcbPrivilege(CString& strMessage) {
  HTOKEN hToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &hToken)) {
    SetMessage(strMessage, u"Error getting process information - %s", ErrorText());
    return FALSE;
  }
  TOKEN_PRIVILEGES tp{};
  if (!LookupPrivilegeValueW(nullptr, SE_TCB_NAME, &tp.Privileges[0].Luid)) {
    SetMessage(strMessage, u"Error getting process information - %s", ErrorText());
    CloseHandle(hToken);
    return FALSE;
  }
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  AdjustTokenPrivileges(hToken, FALSE, &tp, sizeof tp, nullptr, nullptr);
  if (GetLastError() != ERROR_SUCCESS) {
    SetMessage(strMessage, u"Error setting %s privilege - %s", SE_TCB_NAME, ErrorText());
    CloseHandle(hToken);
    return FALSE;
  }
  CloseHandle(hToken);
  return TRUE;
}

void EndSequence(const CSecurityLibrary& lib, AuthSequence& seq) {
  if (seq.fHaveCtxtHandle) lib.pDeleteSecurityContext(&seq.hctxt);
  if (seq.fHaveCredHandle) lib.pFreeCredentialsHandle(&seq.hcred);
  seq = AuthSequence{};
}

template <typename T>
bool ResolveEntry(HMODULE hModule, const char* pszName, T& pfn) {
  pfn = reinterpret_cast<T>(GetProcAddress(hModule, pszName));
  return pfn != nullptr;
}

// The length of a text in bytes of UTF-8, as the security library passes it
// on: after the conversion to the ANSI code page that the identity goes
// through.
size_t IdentityUtf8Bytes(const CString& strText) {
  CNarrowText narrow = ToNarrow(strText);
  return ToUtf8(FromAnsi(narrow.Get())).size();
}

}  // namespace

BOOL AccountNamesWithinLimits(const CString& strDomain, const CString& strUserName, CString& strMessage) {
  if (strDomain.GetLength() > kMaxDomainChars || strDomain.Find(u'\\') >= 0) {
    SetMessage(strMessage, u"Invalid or unreachable domain");
    return FALSE;
  }
  if (strUserName.GetLength() > kMaxUserNameChars ||
      IdentityUtf8Bytes(strDomain) + IdentityUtf8Bytes(strUserName) > kNtlmMaxUserDomainBytes) {
    SetMessage(strMessage, u"Invalid username or password");
    return FALSE;
  }
  return TRUE;
}

BOOL LoadSecurityLibrary(CSecurityLibrary& lib) {
  lib = CSecurityLibrary{};
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  bool bNT4 = GetVersionExW(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT && info.dwMajorVersion == 4 &&
              info.dwMinorVersion == 0;
  lib.hModule = LoadLibraryW(bNT4 ? u"security.dll" : u"secur32.dll");
  if (!lib.hModule) return FALSE;
  ResolveEntry(lib.hModule, "CompleteAuthToken", lib.pCompleteAuthToken);
  bool bComplete = ResolveEntry(lib.hModule, "AcceptSecurityContext", lib.pAcceptSecurityContext) &&
                   ResolveEntry(lib.hModule, "AcquireCredentialsHandleW", lib.pAcquireCredentialsHandle) &&
                   ResolveEntry(lib.hModule, "DeleteSecurityContext", lib.pDeleteSecurityContext) &&
                   ResolveEntry(lib.hModule, "FreeContextBuffer", lib.pFreeContextBuffer) &&
                   ResolveEntry(lib.hModule, "FreeCredentialsHandle", lib.pFreeCredentialsHandle) &&
                   ResolveEntry(lib.hModule, "InitializeSecurityContextW", lib.pInitializeSecurityContext) &&
                   ResolveEntry(lib.hModule, "QuerySecurityPackageInfoW", lib.pQuerySecurityPackageInfo);
  if (!bComplete) {
    UnloadSecurityLibrary(lib);
    return FALSE;
  }
  return TRUE;
}

void UnloadSecurityLibrary(CSecurityLibrary& lib) {
  if (lib.hModule) FreeLibrary(lib.hModule);
  lib = CSecurityLibrary{};
}

BOOL MakeClientToken(const CSecurityLibrary& lib, AuthSequence& seq, SEC_WINNT_AUTH_IDENTITY_A* pAuthId,
                     BYTE* pIn, DWORD cbIn, BYTE* pOut, DWORD* pcbOut, CString& strMessage) {
  char16_t szPackage[] = u"NTLM";
  if (!seq.fInitialized) {
    TimeStamp tsExpiry{};
    SECURITY_STATUS ss = lib.pAcquireCredentialsHandle(nullptr, szPackage, SECPKG_CRED_OUTBOUND, nullptr, pAuthId,
                                                       nullptr, nullptr, &seq.hcred, &tsExpiry);
    if (ss < 0) {
      SetMessage(strMessage, u"AcquireCredentialsHandle failed with %08X", Hex(ss));
      return FALSE;
    }
    seq.fHaveCredHandle = TRUE;
  }

  SecBuffer outBuffer{*pcbOut, SECBUFFER_TOKEN, pOut};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};
  SecBuffer inBuffer{cbIn, SECBUFFER_TOKEN, pIn};
  SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuffer};
  ULONG fContextAttr = 0;
  TimeStamp tsExpiry{};
  SECURITY_STATUS ss = lib.pInitializeSecurityContext(
      &seq.hcred, seq.fInitialized ? &seq.hctxt : nullptr, nullptr, 0, 0, SECURITY_NATIVE_DREP,
      seq.fInitialized ? &inDesc : nullptr, 0, &seq.hctxt, &outDesc, &fContextAttr, &tsExpiry);
  if (ss < 0) {
    SetMessage(strMessage, u"InitializeSecurityContext failed with %08X", Hex(ss));
    return FALSE;
  }
  seq.fHaveCtxtHandle = TRUE;

  if (NeedsCompletion(ss)) {
    if (!lib.pCompleteAuthToken) {
      SetMessage(strMessage, u"CompleteAuthToken not supported.");
      return FALSE;
    }
    ss = lib.pCompleteAuthToken(&seq.hctxt, &outDesc);
    if (ss < 0) {
      SetMessage(strMessage, u"CompleteAuthToken failed with %08X", Hex(ss));
      return FALSE;
    }
  }
  *pcbOut = outBuffer.cbBuffer;
  seq.fInitialized = TRUE;
  return TRUE;
}

BOOL MakeServerToken(const CSecurityLibrary& lib, AuthSequence& seq, BYTE* pIn, DWORD cbIn, BYTE* pOut,
                     DWORD* pcbOut, CString& strMessage) {
  char16_t szPackage[] = u"NTLM";
  if (!seq.fInitialized) {
    TimeStamp tsExpiry{};
    SECURITY_STATUS ss = lib.pAcquireCredentialsHandle(nullptr, szPackage, SECPKG_CRED_INBOUND, nullptr, nullptr,
                                                       nullptr, nullptr, &seq.hcred, &tsExpiry);
    if (ss < 0) {
      SetMessage(strMessage, u"AcquireCredentialsHandle failed with %08X", Hex(ss));
      return FALSE;
    }
    seq.fHaveCredHandle = TRUE;
  }

  SecBuffer outBuffer{*pcbOut, SECBUFFER_TOKEN, pOut};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};
  SecBuffer inBuffer{cbIn, SECBUFFER_TOKEN, pIn};
  SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuffer};
  ULONG fContextAttr = 0;
  TimeStamp tsExpiry{};
  SECURITY_STATUS ss =
      lib.pAcceptSecurityContext(&seq.hcred, seq.fInitialized ? &seq.hctxt : nullptr, &inDesc, 0,
                                 SECURITY_NATIVE_DREP, &seq.hctxt, &outDesc, &fContextAttr, &tsExpiry);
  if (ss < 0) {
    if (ss == SEC_E_LOGON_DENIED) SetMessage(strMessage, u"Invalid username or password");
    else if (ss == SEC_E_NO_AUTHENTICATING_AUTHORITY) SetMessage(strMessage, u"Invalid or unreachable domain");
    else SetMessage(strMessage, u"AcceptSecurityContext failed with %08X", Hex(ss));
    return FALSE;
  }
  seq.fHaveCtxtHandle = TRUE;

  if (NeedsCompletion(ss)) {
    if (!lib.pCompleteAuthToken) {
      SetMessage(strMessage, u"CompleteAuthToken not supported.");
      return FALSE;
    }
    ss = lib.pCompleteAuthToken(&seq.hctxt, &outDesc);
    if (ss < 0) {
      SetMessage(strMessage, u"CompleteAuthToken failed with %08X", Hex(ss));
      return FALSE;
    }
  }
  *pcbOut = outBuffer.cbBuffer;
  seq.fInitialized = TRUE;
  return TRUE;
}

CString LogonStateText(LogonState state, DWORD dwNtStatus) {
  CString strText;
  switch (state) {
    case LogonState::kNone: break;
    case LogonState::kPasswordMustChange: strText = u"The password must be changed at the next logon"; break;
    case LogonState::kPasswordExpired: strText = u"The password has expired"; break;
    case LogonState::kAccountDisabled: strText = u"The account is disabled"; break;
    case LogonState::kAccountExpired: strText = u"The account has expired"; break;
    case LogonState::kAccountLockedOut: strText = u"The account is locked out"; break;
    case LogonState::kRefused: strText.Format(u"The domain refused the logon with status %08X", dwNtStatus); break;
    case LogonState::kAccountRestricted:
      if (dwNtStatus == STATUS_INVALID_LOGON_HOURS) strText = u"The account may not log on at this time";
      else if (dwNtStatus == STATUS_INVALID_WORKSTATION) strText = u"The account may not log on from this computer";
      else strText = u"The account's restrictions refuse the logon";
      break;
    case LogonState::kLogonFailed: {
      CString strError = CSystemError(dwNtStatus).m_strText;
      strText.Format(u"The logon failed with error %u - %s", dwNtStatus, strError.Trim());
      break;
    }
    case LogonState::kLogonNotShown:
      strText = u"The system reported a logon that its token does not show; the password is taken as not checked";
      break;
  }
  return strText;
}

bool IsPasswordRefusal(LogonState state) { return state == LogonState::kNone || state == LogonState::kRefused; }

BOOL CheckDomainLogon(const CString& strDomain, const CString& strUserName, const CString& strPassword,
                      CString& strMessage) {
  LogonState state = LogonState::kNone;
  DWORD dwNtStatus = 0;
  return CheckDomainLogon(strDomain, strUserName, strPassword, strMessage, state, dwNtStatus);
}

namespace {

// The verdict on the domain's status of a logon.
BOOL DomainVerdict(DWORD dwNtStatus, CString& strMessage, LogonState& state) {
  switch (dwNtStatus) {
    case 0: return TRUE;
    case STATUS_PASSWORD_MUST_CHANGE: state = LogonState::kPasswordMustChange; return TRUE;
    case STATUS_PASSWORD_EXPIRED: state = LogonState::kPasswordExpired; return TRUE;
    case STATUS_ACCOUNT_DISABLED: state = LogonState::kAccountDisabled; break;
    case STATUS_ACCOUNT_EXPIRED: state = LogonState::kAccountExpired; break;
    case STATUS_ACCOUNT_LOCKED_OUT: state = LogonState::kAccountLockedOut; break;
    case STATUS_ACCOUNT_RESTRICTION:
    case STATUS_INVALID_LOGON_HOURS:
    case STATUS_INVALID_WORKSTATION: state = LogonState::kAccountRestricted; break;
    case STATUS_WRONG_PASSWORD:
    case STATUS_NO_SUCH_USER:
    case STATUS_LOGON_FAILURE: break;
    default: state = LogonState::kRefused; break;
  }
  SetMessage(strMessage, u"Invalid username or password");
  return FALSE;
}

}  // namespace

BOOL CheckDomainLogon(const CString& strDomain, const CString& strUserName, const CString& strPassword,
                      CString& strMessage, LogonState& state, DWORD& dwNtStatus) {
  strMessage.Empty();
  state = LogonState::kNone;
  dwNtStatus = 0;
  if (!AccountNamesWithinLimits(strDomain, strUserName, strMessage)) return FALSE;
  if (!EnableTcbPrivilege(strMessage)) return FALSE;

  CSecurityLibrary lib;
  if (!LoadSecurityLibrary(lib)) return FALSE;

  // The package's largest token. Without the package (the mechanism is not
  // installed) there is nothing to size the buffers by, and no check.
  char16_t szPackage[] = u"NTLM";
  PSecPkgInfoW pInfo = nullptr;
  SECURITY_STATUS ss = lib.pQuerySecurityPackageInfo(szPackage, &pInfo);
  if (ss < 0 || !pInfo) {
    SetMessage(strMessage, u"QuerySecurityPackageInfo failed with %08X", Hex(ss));
    UnloadSecurityLibrary(lib);
    return FALSE;
  }
  DWORD cbMaxToken = pInfo->cbMaxToken;
  lib.pFreeContextBuffer(pInfo);

  // The domain asked directly, where it can be: one logon, with its status.
  switch (LogonToDomain(strDomain, strUserName, strPassword, dwNtStatus)) {
    case DomainLogonResult::kAnswered:
      UnloadSecurityLibrary(lib);
      return DomainVerdict(dwNtStatus, strMessage, state);
    case DomainLogonResult::kNoDomain:
      UnloadSecurityLibrary(lib);
      SetMessage(strMessage, u"Invalid or unreachable domain");
      return FALSE;
    case DomainLogonResult::kFailed:
      // Fails closed, with the answer of a wrong password.
      UnloadSecurityLibrary(lib);
      state = dwNtStatus == kLogonNotShownError ? LogonState::kLogonNotShown : LogonState::kLogonFailed;
      SetMessage(strMessage, u"Invalid username or password");
      return FALSE;
    case DomainLogonResult::kNotAvailable: break;
  }

  BOOL bResult = FALSE;
  {
    CTokenBuffer clientBuf(cbMaxToken), serverBuf(cbMaxToken);
    // ANSI copies, wiped when released: one of them is the password.
    CNarrowText user = ToNarrow(strUserName), domain = ToNarrow(strDomain), password = ToNarrow(strPassword);
    SEC_WINNT_AUTH_IDENTITY_A authId{IdentityText(user),     IdentityLength(user),
                                     IdentityText(domain),   IdentityLength(domain),
                                     IdentityText(password), IdentityLength(password),
                                     SEC_WINNT_AUTH_IDENTITY_ANSI};
    AuthSequence client, server;
    DWORD cbClient = cbMaxToken, cbServer = cbMaxToken;

    // Negotiate, challenge, authenticate, and the domain's verdict.
    bResult = MakeClientToken(lib, client, &authId, nullptr, 0, clientBuf.Data(), &cbClient, strMessage);
    if (bResult) {
      bResult = MakeServerToken(lib, server, clientBuf.Data(), cbClient, serverBuf.Data(), &cbServer, strMessage);
    }
    if (bResult) {
      cbClient = cbMaxToken;
      bResult = MakeClientToken(lib, client, &authId, serverBuf.Data(), cbServer, clientBuf.Data(), &cbClient,
                                strMessage);
    }
    if (bResult) {
      cbServer = cbMaxToken;
      bResult = MakeServerToken(lib, server, clientBuf.Data(), cbClient, serverBuf.Data(), &cbServer, strMessage);
    }
    EndSequence(lib, client);
    EndSequence(lib, server);
  }
  // The library itself stays loaded in the process; this check's handle on it
  // is released so that checks do not pile up handles.
  UnloadSecurityLibrary(lib);
  return bResult;
}

BOOL ValidateOldPassword(CLogFile& log, const CString& strSystem, const CString& strUserName,
                         const CString& strPassword, DWORD dwClientAddress, CString& strReply) {
  log.Write(u"Time ..: %s", LogTimeNow());
  log.Write(u"Validating old password");
  log.Write(u"Domain ....: %s", strSystem);
  log.Write(u"Username ..: %s", strUserName);
  strReply.Empty();
  COldPasswordThrottle& throttle = GetOldPasswordThrottle();
  const CString strAccount = COldPasswordThrottle::AccountKey(strSystem, strUserName);
  const std::uint64_t nNow = GetTickCount64() / 1000;
  BOOL bResult = FALSE;
  if (throttle.IsLockedOut(strAccount, dwClientAddress, nNow)) {
    // Locked out: the answer of a wrong password, whatever the password.
    strReply = u"Invalid username or password";
  } else {
    CString strFailure;
    LogonState state = LogonState::kNone;
    DWORD dwNtStatus = 0;
    bResult = CheckDomainLogonInHelper(strSystem, strUserName, strPassword, strReply, strFailure, state, dwNtStatus);
    if (state != LogonState::kNone) log.Write(u"Info ..: %s", LogonStateText(state, dwNtStatus));
    if (!strFailure.IsEmpty()) {
      log.Write(u"Error .: %s", strFailure);
    } else if (bResult) {
      throttle.RecordSuccess(strAccount);
    } else if (!IsPasswordRefusal(state)) {
      // Refused for the account's state, or without a verdict: the password
      // was not found wrong.
    } else {
      CStringArray astrLockouts;
      throttle.RecordFailure(strAccount, dwClientAddress, nNow, COldPasswordLimits::FromSettings(), astrLockouts);
      for (const CString& strLine : astrLockouts) log.Write(u"%s", strLine);
    }
  }
  if (bResult) log.Write(u"Status ....: (%d) %s", 1, strReply);
  else log.Write(u"Error .: Status ....: (%d) %s", 0, strReply);
  return bResult;
}

BOOL CConnection::ValidateOldPassword(const CString& strSystem, const CString& strUserName,
                                      const CString& strPassword, const CString&, const CString&, const CString&,
                                      const CString&, CString& strReply) {
  return ::ValidateOldPassword(m_log, strSystem, strUserName, strPassword, ntohl(m_peerAddress.sin_addr.S_un.S_addr),
                               strReply);
}
