// The Security Support Provider Interface with its "NTLM" package, the token
// privilege calls and the system version.
//
// The security library ("secur32.dll", or "security.dll" on old systems) is
// loaded through platform/Library.h and its entry points are resolved by name,
// as on Windows. Behind it stands the GSSAPI of the system (libgssapi_krb5,
// loaded with dlopen at the first LoadLibraryW, so that the controller runs
// without it) with its NTLMSSP mechanism. The library's file name comes from
// the environment variable CREDFLOW_GSSAPI_LIBRARY, default
// "libgssapi_krb5.so.2"; when it cannot be loaded, LoadLibraryW of the
// security library fails.
//
// Both ends of an exchange may live in one process:
// - outbound credentials are a user name, a domain and a password (an
//   SEC_WINNT_AUTH_IDENTITY in ANSI or Unicode form); the password never
//   reaches the mechanism, only its NT hash, and every copy is wiped;
// - inbound credentials verify the client's answer. When the environment
//   variable NTLM_USER_FILE names a file (read at every AcquireCredentialsHandle),
//   that file is the domain: lines "DOMAIN:user:password", or the Samba
//   password file format. Without it the mechanism asks the Windows domain
//   through winbind, on a host joined to one.
// A wrong password, or a user the domain does not know, fails the last
// AcceptSecurityContext with SEC_E_LOGON_DENIED; a domain that nobody answers
// for (not in the user file, or no winbind) with
// SEC_E_NO_AUTHENTICATING_AUTHORITY.
//
// Thread safety: handles belong to the caller; distinct handles may be used
// on distinct threads at the same time. Lifetime: a handle lives until
// FreeCredentialsHandle or DeleteSecurityContext, whatever happens to the
// library handle meanwhile.
#pragma once

#include <cstdint>

#include "platform/Library.h"
#include "platform/Types.h"

using ULONG = std::uint32_t;
using USHORT = std::uint16_t;
using SECURITY_STATUS = LONG;
using SEC_WCHAR = char16_t;
using SEC_CHAR = char;

constexpr SECURITY_STATUS SecStatus(std::uint32_t v) { return static_cast<SECURITY_STATUS>(v); }

constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = SecStatus(0x00090312);
constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = SecStatus(0x00090313);
constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = SecStatus(0x00090314);
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = SecStatus(0x80090300);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = SecStatus(0x80090301);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = SecStatus(0x80090302);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = SecStatus(0x80090304);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = SecStatus(0x80090305);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = SecStatus(0x80090308);
constexpr SECURITY_STATUS SEC_E_LOGON_DENIED = SecStatus(0x8009030C);
constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = SecStatus(0x8009030D);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = SecStatus(0x8009030E);
constexpr SECURITY_STATUS SEC_E_NO_AUTHENTICATING_AUTHORITY = SecStatus(0x80090311);
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = SecStatus(0x80090321);
constexpr SECURITY_STATUS SEC_E_WRONG_PRINCIPAL = SecStatus(0x80090322);

// Handles of credentials and security contexts.
struct SecHandle {
  std::uintptr_t dwLower;
  std::uintptr_t dwUpper;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;
using PCredHandle = SecHandle*;
using PCtxtHandle = SecHandle*;

struct TimeStamp {
  DWORD LowPart;
  LONG HighPart;
};
using PTimeStamp = TimeStamp*;

constexpr ULONG SECBUFFER_VERSION = 0;
constexpr ULONG SECBUFFER_EMPTY = 0;
constexpr ULONG SECBUFFER_DATA = 1;
constexpr ULONG SECBUFFER_TOKEN = 2;

struct SecBuffer {
  ULONG cbBuffer;
  ULONG BufferType;
  void* pvBuffer;
};
struct SecBufferDesc {
  ULONG ulVersion;
  ULONG cBuffers;
  SecBuffer* pBuffers;
};
using PSecBufferDesc = SecBufferDesc*;

struct SecPkgInfoW {
  ULONG fCapabilities;
  USHORT wVersion;
  USHORT wRPCID;
  ULONG cbMaxToken;
  SEC_WCHAR* Name;
  SEC_WCHAR* Comment;
};
using PSecPkgInfoW = SecPkgInfoW*;

constexpr ULONG SECPKG_CRED_INBOUND = 1;
constexpr ULONG SECPKG_CRED_OUTBOUND = 2;
constexpr ULONG SECURITY_NATIVE_DREP = 0x10;
constexpr ULONG SEC_WINNT_AUTH_IDENTITY_ANSI = 1;
constexpr ULONG SEC_WINNT_AUTH_IDENTITY_UNICODE = 2;

// The identity of outbound credentials; lengths in characters, without the
// terminating zero.
struct SEC_WINNT_AUTH_IDENTITY_A {
  unsigned char* User;
  ULONG UserLength;
  unsigned char* Domain;
  ULONG DomainLength;
  unsigned char* Password;
  ULONG PasswordLength;
  ULONG Flags;
};
struct SEC_WINNT_AUTH_IDENTITY_W {
  char16_t* User;
  ULONG UserLength;
  char16_t* Domain;
  ULONG DomainLength;
  char16_t* Password;
  ULONG PasswordLength;
  ULONG Flags;
};

// The entry points of the security library, by the names it exports them
// under: "AcceptSecurityContext", "AcquireCredentialsHandleW",
// "CompleteAuthToken", "DeleteSecurityContext", "FreeContextBuffer",
// "FreeCredentialsHandle", "InitializeSecurityContextW",
// "QuerySecurityPackageInfoW".
//
// QuerySecurityPackageInfoW knows the package "NTLM" when the mechanism is
// installed (SEC_E_SECPKG_NOT_FOUND otherwise); the information is released
// with FreeContextBuffer. The token buffers of Initialize/Accept are the
// caller's (one SECBUFFER_TOKEN buffer each way; a token longer than the
// output buffer fails with SEC_E_BUFFER_TOO_SMALL); the NTLM package never
// asks for CompleteAuthToken. A target name is not needed.
using ACQUIRE_CREDENTIALS_HANDLE_FN_W = SECURITY_STATUS (*)(
    SEC_WCHAR* pszPrincipal, SEC_WCHAR* pszPackage, ULONG fCredentialUse, void* pvLogonId,
    void* pAuthData, void* pGetKeyFn, void* pvGetKeyArgument, PCredHandle phCredential,
    PTimeStamp ptsExpiry);
using FREE_CREDENTIALS_HANDLE_FN = SECURITY_STATUS (*)(PCredHandle phCredential);
using INITIALIZE_SECURITY_CONTEXT_FN_W = SECURITY_STATUS (*)(
    PCredHandle phCredential, PCtxtHandle phContext, SEC_WCHAR* pszTargetName, ULONG fContextReq,
    ULONG Reserved1, ULONG TargetDataRep, PSecBufferDesc pInput, ULONG Reserved2,
    PCtxtHandle phNewContext, PSecBufferDesc pOutput, ULONG* pfContextAttr, PTimeStamp ptsExpiry);
using ACCEPT_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(
    PCredHandle phCredential, PCtxtHandle phContext, PSecBufferDesc pInput, ULONG fContextReq,
    ULONG TargetDataRep, PCtxtHandle phNewContext, PSecBufferDesc pOutput, ULONG* pfContextAttr,
    PTimeStamp ptsExpiry);
using COMPLETE_AUTH_TOKEN_FN = SECURITY_STATUS (*)(PCtxtHandle phContext, PSecBufferDesc pToken);
using DELETE_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(PCtxtHandle phContext);
using FREE_CONTEXT_BUFFER_FN = SECURITY_STATUS (*)(void* pvContextBuffer);
using QUERY_SECURITY_PACKAGE_INFO_FN_W = SECURITY_STATUS (*)(SEC_WCHAR* pszPackageName,
                                                             PSecPkgInfoW* ppPackageInfo);

// The NTLM package takes a user name and its domain together in at most this
// many bytes of their UTF-8 form: it hashes them in a buffer of that size and
// does not check, so a longer identity must never reach it.
constexpr size_t kNtlmMaxUserDomainBytes = 512;

// The library modules LoadLibraryW finds under "secur32.dll" and
// "security.dll" (platform/linux/Library.cpp lists them).
extern const CLibraryStandIn g_securityLibrary;
extern const CLibraryStandIn g_securityLibraryNT4;

// The NT hash of a password (MD4 of its UTF-16LE form) as 32 lower-case
// hexadecimal digits, the form the mechanism's credential store takes. The
// result is as secret as the password: wipe it after use.
void NtPasswordHashHex(const char16_t* pszPassword, size_t nLength, char (&szHex)[33]);

// --- The domain's own logon ---------------------------------------------
// Where the system can ask the account's domain for a logon by name and
// password and learn the domain's status of a refusal, the old-password
// check asks it directly in place of the exchange: on Linux winbind, through
// its client library, when no user file stands for the domain
// (NTLM_USER_FILE unset). The password goes to winbind's socket and nowhere
// else. Elsewhere, and for a password or name longer than winbind takes
// whole, there is none (kNotAvailable) and the exchange runs.
// On Windows the system's own network logon (LogonUserExW, the default
// provider) asks the domain, and its errors are the domain's statuses
// again; a logon the system reports without a token that shows it is no
// verdict (kFailed), nor is an error that is none of the domain's answers.
class CString;
enum class DomainLogonResult {
  kNotAvailable,  // no such logon here: run the exchange
  kAnswered,      // the domain answered; dwNtStatus is its status (0: accepted)
  kNoDomain,      // nobody answers for the domain (winbind is not running or does not know it)
  kFailed,        // no verdict to believe; dwNtStatus is the system's error code
};
// The system's error of a logon it reported without showing it (kFailed).
constexpr DWORD kLogonNotShownError = 0x20000001;
DomainLogonResult LogonToDomain(const CString& strDomain, const CString& strUserName, const CString& strPassword,
                                DWORD& dwNtStatus);

// The domain's statuses that a check tells apart.
constexpr DWORD STATUS_NO_SUCH_USER = 0xC0000064;
constexpr DWORD STATUS_WRONG_PASSWORD = 0xC000006A;
constexpr DWORD STATUS_LOGON_FAILURE = 0xC000006D;
constexpr DWORD STATUS_ACCOUNT_RESTRICTION = 0xC000006E;
constexpr DWORD STATUS_INVALID_LOGON_HOURS = 0xC000006F;
constexpr DWORD STATUS_INVALID_WORKSTATION = 0xC0000070;
constexpr DWORD STATUS_PASSWORD_EXPIRED = 0xC0000071;
constexpr DWORD STATUS_ACCOUNT_DISABLED = 0xC0000072;
constexpr DWORD STATUS_ACCOUNT_EXPIRED = 0xC0000193;
constexpr DWORD STATUS_PASSWORD_MUST_CHANGE = 0xC0000224;
constexpr DWORD STATUS_ACCOUNT_LOCKED_OUT = 0xC0000234;

// --- Access tokens and privileges ---------------------------------------
// There is no privilege model behind these: opening the process's token,
// looking up a privilege the system defines and enabling it succeed.
struct CAccessToken;
using HTOKEN = CAccessToken*;
struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};

constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
constexpr const char16_t* SE_TCB_NAME = u"SeTcbPrivilege";

struct CProcess;
using HPROCESS = CProcess*;
// The pseudo handle of the calling process.
HPROCESS GetCurrentProcess();
BOOL OpenProcessToken(HPROCESS hProcess, DWORD dwDesiredAccess, HTOKEN* phToken);
// FALSE with ERROR_NO_SUCH_PRIVILEGE for a name that is not a privilege.
BOOL LookupPrivilegeValueW(LPCWSTR pszSystemName, LPCWSTR pszName, LUID* pLuid);
BOOL AdjustTokenPrivileges(HTOKEN hToken, BOOL bDisableAll, TOKEN_PRIVILEGES* pNewState,
                           DWORD dwBufferLength, TOKEN_PRIVILEGES* pPreviousState,
                           DWORD* pdwReturnLength);
BOOL CloseHandle(HTOKEN hToken);

// --- System version --------------------------------------------------------
// The version of a current Windows NT system (10.0), so that callers choose
// the modern libraries.
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char16_t szCSDVersion[128];
};
BOOL GetVersionExW(OSVERSIONINFOW* pInfo);
