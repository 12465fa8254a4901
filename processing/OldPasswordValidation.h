// Old-password validation: whether the password a client sends is the
// account's current one, found by an NTLM logon to the account's domain
// through the security library, with both ends of the exchange in this
// process. No logon session remains; only the verdict and its reason are used.
// Where the system can ask the domain for the logon directly and learn why
// it refused one (winbind on Linux), the check does that in place of the
// exchange.
//
// Threads: any number of checks may run at the same time; each holds its own
// library handle, entry points, credentials, contexts and buffers.
#pragma once

#include "log/LogFile.h"
#include "platform/CString.h"
#include "platform/Security.h"

// One check's view of the security library: the module and the entry points
// resolved from it for this check alone. pCompleteAuthToken may be missing.
struct CSecurityLibrary {
  HMODULE hModule = nullptr;
  ACCEPT_SECURITY_CONTEXT_FN pAcceptSecurityContext = nullptr;
  ACQUIRE_CREDENTIALS_HANDLE_FN_W pAcquireCredentialsHandle = nullptr;
  COMPLETE_AUTH_TOKEN_FN pCompleteAuthToken = nullptr;
  DELETE_SECURITY_CONTEXT_FN pDeleteSecurityContext = nullptr;
  FREE_CONTEXT_BUFFER_FN pFreeContextBuffer = nullptr;
  FREE_CREDENTIALS_HANDLE_FN pFreeCredentialsHandle = nullptr;
  INITIALIZE_SECURITY_CONTEXT_FN_W pInitializeSecurityContext = nullptr;
  QUERY_SECURITY_PACKAGE_INFO_FN_W pQuerySecurityPackageInfo = nullptr;
};

// One end of the exchange.
struct AuthSequence {
  BOOL fInitialized = FALSE;
  BOOL fHaveCredHandle = FALSE;
  BOOL fHaveCtxtHandle = FALSE;
  CredHandle hcred{};
  CtxtHandle hctxt{};
};

// Loads "secur32.dll" ("security.dll" on Windows NT 4.0) and resolves its
// entry points into lib. FALSE, with lib cleared and nothing held, when the
// library cannot be loaded or a required entry point is missing.
BOOL LoadSecurityLibrary(CSecurityLibrary& lib);
// Releases what LoadSecurityLibrary holds and clears lib.
void UnloadSecurityLibrary(CSecurityLibrary& lib);

// One step of the client end: acquires the outbound credentials of pAuthId
// on the first step, then produces the next token from the input token (none
// on the first step). *pcbOut holds the room at pOut and becomes the token's
// length. FALSE with the reason in strMessage on failure.
BOOL MakeClientToken(const CSecurityLibrary& lib, AuthSequence& seq, SEC_WINNT_AUTH_IDENTITY_A* pAuthId,
                     BYTE* pIn, DWORD cbIn, BYTE* pOut, DWORD* pcbOut, CString& strMessage);
// One step of the server end, with inbound credentials acquired without an
// identity on the first step. A wrong password gives "Invalid username or
// password", a domain nobody answers for "Invalid or unreachable domain".
BOOL MakeServerToken(const CSecurityLibrary& lib, AuthSequence& seq, BYTE* pIn, DWORD cbIn, BYTE* pOut,
                     DWORD* pcbOut, CString& strMessage);

// The longest names an account can have, as Windows allows them: a domain of
// 255 characters (a DNS name; a NetBIOS name has 15), a user name of 256.
constexpr int kMaxDomainChars = 255;
constexpr int kMaxUserNameChars = 256;

// Whether a domain and user name may be handed to the security library at
// all: within the lengths above, together within what the NTLM package takes
// in the ANSI form a check passes on, and a domain without a backslash (no
// domain's name holds one). FALSE with the answer an unknown account or
// domain gets in strMessage: "Invalid or unreachable domain" for a domain
// that cannot exist, "Invalid username or password" for a user name.
BOOL AccountNamesWithinLimits(const CString& strDomain, const CString& strUserName, CString& strMessage);

// What the domain said of the account beyond the verdict, where it says it
// (platform/Security.h, LogonToDomain). A password that must be changed or
// has expired is still the account's: the check accepts it, since its user
// is the one who changes it now. A disabled, expired, locked-out or
// restricted account is refused with the answer of a wrong password, so
// that the reply tells a guesser nothing; the state goes to the log only.
// So is a logon that gave no verdict to believe (the system's logon failed
// for another reason, or reported a logon it did not make).
enum class LogonState : BYTE {
  kNone = 0,
  kPasswordMustChange = 1,
  kPasswordExpired = 2,
  kAccountDisabled = 3,
  kAccountExpired = 4,
  kAccountLockedOut = 5,
  kRefused = 6,            // another status of the domain, in the log's line
  kAccountRestricted = 7,  // not at this time, not from this computer, or another restriction
  kLogonFailed = 8,        // the system's logon failed; its error code stands for the status
  kLogonNotShown = 9,      // the system reported a logon that its token does not show
};
constexpr BYTE kMaxLogonState = 9;
// The log line that names a state ("" for none).
CString LogonStateText(LogonState state, DWORD dwNtStatus);
// Whether a refusal in that state is one of the password: only those count
// towards an account's or an address's lockout.
bool IsPasswordRefusal(LogonState state);

// The logon itself: TRUE when the password is the user's in the domain. On
// failure strMessage holds the reason (empty when the security library
// cannot be loaded). The domain is taken as given: a user name written
// "DOMAIN\user" is not split, and a domain written "DOM\X" is no domain.
// Names beyond AccountNamesWithinLimits are answered without calling the
// library.
BOOL CheckDomainLogon(const CString& strDomain, const CString& strUserName, const CString& strPassword,
                      CString& strMessage);
// The same, with the account's state and the domain's status (0 when none).
BOOL CheckDomainLogon(const CString& strDomain, const CString& strUserName, const CString& strPassword,
                      CString& strMessage, LogonState& state, DWORD& dwNtStatus);

// The work of CConnection::ValidateOldPassword on the connection's log: logs
// the check and its status line and returns its verdict, with the reason in
// strReply (empty on success). The check runs in a helper process
// (processing/LogonHelper.h) and is throttled per account and per client
// address (dwClientAddress, host order; processing/OldPasswordThrottle.h).
// A state of the account is logged as an "Info ..: " line; a refusal for
// the account's state, or without a verdict, is not counted by the
// throttle, as the password was not found wrong.
BOOL ValidateOldPassword(CLogFile& log, const CString& strSystem, const CString& strUserName,
                         const CString& strPassword, DWORD dwClientAddress, CString& strReply);
