// The computer's name, its processor description and its machine SID
// (GetComputerNameA, GetSystemInfo, LookupAccountNameW and the SID
// accessors), and the host's name, account and kind as a client reports
// them.
//
// - The computer name is the host name cut at its first dot, in upper case,
//   at most 15 characters, as Windows gives a NetBIOS name.
// - The system information comes from uname, sysconf and, on x86, cpuid:
//   the same values at every run on the same machine.
// - The machine SID is "S-1-5-21-a-b-c". The 32 hexadecimal digits of
//   /etc/machine-id stand for 16 bytes; a, b and c are the first twelve of
//   them read as three little-endian 32-bit numbers. Without a readable,
//   well-formed machine id the computer's account is not found.
//   LookupAccountNameW knows one account: the computer's own name (compared
//   without regard to case), a domain account whose SID is the machine SID.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string_view>

#include "platform/CString.h"
#include "platform/Types.h"

constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// In: the buffer's size in characters. Out: the name's length without its
// zero byte, or (ERROR_BUFFER_OVERFLOW, FALSE) the size needed with it.
BOOL GetComputerNameA(char* lpBuffer, DWORD* nSize);

// What a client reports about the host it runs on, as text: the host's
// name as the network knows it (gethostname; on Windows the DNS host name),
// the account the process runs under (the effective user's login name; on
// Windows GetUserNameW), and the kind of system ("Linux"; "Windows"). The
// name and the account are empty when the system cannot say.
CString GetLocalHostName();
CString GetProcessUserName();
CString GetSystemTypeName();
// Whether the system is a server edition rather than a workstation's
// (Windows' product type; always false here, where no such kind exists).
bool IsServerSystem();

constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;
constexpr DWORD PROCESSOR_INTEL_PENTIUM = 586;
constexpr DWORD PROCESSOR_AMD_X8664 = 8664;

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  WORD wProcessorLevel;     // x86: the processor family
  WORD wProcessorRevision;  // x86: model in the high byte, stepping in the low
};
void GetSystemInfo(SYSTEM_INFO* lpSystemInfo);

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];  // a big-endian 48-bit number
};
constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[SID_MAX_SUB_AUTHORITIES];
};
using PSID = void*;

enum SID_NAME_USE { SidTypeUser = 1, SidTypeGroup, SidTypeDomain, SidTypeAlias, SidTypeWellKnownGroup };

// Looks up an account of the local machine (lpSystemName must be null or
// empty). *cbSid and *cchReferencedDomainName are the buffers' sizes on
// entry; when either is too small: FALSE, ERROR_INSUFFICIENT_BUFFER and both
// sizes needed. An unknown account: FALSE with ERROR_NONE_MAPPED.
BOOL LookupAccountNameW(LPCWSTR lpSystemName, LPCWSTR lpAccountName, PSID Sid, DWORD* cbSid,
                        char16_t* ReferencedDomainName, DWORD* cchReferencedDomainName, SID_NAME_USE* peUse);

SID_IDENTIFIER_AUTHORITY* GetSidIdentifierAuthority(PSID pSid);
BYTE* GetSidSubAuthorityCount(PSID pSid);
DWORD* GetSidSubAuthority(PSID pSid, DWORD nSubAuthority);
DWORD GetLengthSid(PSID pSid);

// The 16 bytes of a machine id text: 32 hexadecimal digits, optionally
// followed by a line end. False for anything else.
bool ParseMachineId(std::string_view text, BYTE abId[16]);
