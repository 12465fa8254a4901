// The calls of the Win32 API that the Windows side of the platform makes,
// in neutral types.
//
// <windows.h> and the platform's own headers cannot meet in one file: the
// platform's headers declare the Windows names themselves (DWORD as a
// 32-bit unsigned int, RegOpenKeyExW over char16_t, HKEY as a handle of its
// own), and <windows.h> declares them again, differently, and renames many
// of them through macros. So the Windows side is two-sided, as the socket
// layer is on Linux:
//
// - a file named as its Linux counterpart (Registry.cpp, ServiceManager.cpp,
//   ...) includes the platform's headers, implements them, and calls the
//   functions below;
// - a file named *Win32.cpp (RegistryWin32.cpp, ...) includes <windows.h>
//   and this header, and implements the functions below.
//
// This header uses no Windows name: handles are void*, codes std::uint32_t,
// text char16_t (wchar_t is 16 bits on Windows, so the two sides trade
// UTF-16 text without conversion). Functions that fail return the Windows
// error code (0 for success) unless they say otherwise; the names are kept
// apart from the Win32 names, which UNICODE would rename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace win32 {

// ---- The console (ConsoleWin32.cpp)
// The console events are handed to pfnDispatch, which returns nonzero when
// it handled the event. bInstall false takes the dispatcher away again.
using ConsoleDispatch = int (*)(std::uint32_t nEvent);
std::uint32_t InstallConsoleDispatch(ConsoleDispatch pfnDispatch, bool bInstall);

// ---- Library loading (LibraryWin32.cpp)
void* LoadModule(const char16_t* pszName, std::uint32_t* pnError);
// The entry point as an untyped function pointer; nullptr with *pnError.
using EntryPoint = void (*)();
EntryPoint FindEntryPoint(void* hModule, const char* pszName, std::uint32_t* pnError);
std::uint32_t ReleaseModule(void* hModule);

// ---- Token privileges and the system version (SecurityWin32.cpp)
// The pseudo handle of the calling process.
void* CurrentProcess();
std::uint32_t OpenToken(void* hProcess, std::uint32_t nAccess, void** phToken);
// *pLow and *pHigh: the privilege's locally unique identifier.
std::uint32_t LookupPrivilege(const char16_t* pszSystem, const char16_t* pszName, std::uint32_t* pLow,
                              std::int32_t* pHigh);
// pNewState and pPreviousState point at TOKEN_PRIVILEGES records, whose
// layout the platform's header shares with the system's.
std::uint32_t AdjustPrivileges(void* hToken, bool bDisableAll, void* pNewState, std::uint32_t nLength,
                               void* pPreviousState, std::uint32_t* pnReturnLength);
std::uint32_t CloseKernelHandle(void* h);
struct SystemVersion {
  std::uint32_t nMajor, nMinor, nBuild, nPlatform;
};
// The version the system reports of itself (RtlGetVersion: not the one an
// executable without a manifest is told).
std::uint32_t QuerySystemVersion(SystemVersion* pVersion);

// Whether a token that LogonUserExW handed out shows the logon it reports:
// a logon session other than the caller's, and the NETWORK group that the
// system gives every network logon. A call that says it logged the account
// on while handing out no such token (a stand-in of the system's logon) is
// not believed.
bool TokenShowsNetworkLogon(void* hToken);

// ---- The system's logon (LogonWin32.cpp: this function alone, so that a
// test program may link a stand-in of its own in its place)
// A network logon of the account with LogonUserExW and the default
// provider: 0 when the system logged it on with the password and the token
// shows it (TokenShowsNetworkLogon; the token is closed at once), else the
// system's error, ERROR_PROC_NOT_FOUND where the system has no LogonUserExW,
// kLogonNotShownError for a success the token does not show. pszDomain
// nullptr: the user name alone names the account ("user@domain").
constexpr std::uint32_t kLogonNotShownError = 0x20000001;  // an application's code
std::uint32_t NetworkLogon(const char16_t* pszDomain, const char16_t* pszUser, const char16_t* pszPassword);

// ---- Pipes of helper processes (HelperPipeWin32.cpp)
// A pipe of messages of at most nMaxMessage bytes between the caller and a
// helper, on this computer alone: *phOwn the caller's end, for waits with
// time limits; *phChild the helper's end, inheritable, in message mode, to
// be the helper's standard input.
std::uint32_t MakeHelperPipe(std::uint32_t nMaxMessage, void** phOwn, void** phChild);
// One message each way on the caller's end, waiting at most nMilliseconds:
// 258 (WAIT_TIMEOUT) when the time ran out (the operation is cancelled),
// 234 (ERROR_MORE_DATA) for a message longer than nMax, 109
// (ERROR_BROKEN_PIPE) or 232 (ERROR_NO_DATA) when the helper's end is closed.
std::uint32_t SendOnHelperPipe(void* hOwn, const void* p, std::uint32_t n, std::uint32_t nMilliseconds);
std::uint32_t ReceiveOnHelperPipe(void* hOwn, void* p, std::uint32_t nMax, std::uint32_t* pnGot,
                                  std::uint32_t nMilliseconds);
// The helper's side: its standard input when that is the helper's end of
// such a pipe (message mode then set for reading), else nullptr. Reading
// and writing on it block.
void* HelperPipeOfStandardInput();
std::uint32_t ReadHelperMessage(void* h, void* p, std::uint32_t nMax, std::uint32_t* pnGot);
std::uint32_t WriteHelperMessage(void* h, const void* p, std::uint32_t n);
// The id of the process of a handle, 0 when the system cannot say.
std::uint32_t ProcessIdOfHandle(void* hProcess);
// No dialog and no report of the system when the process faults: it ends.
void EndQuietlyOnFaults();

// ---- The Service Control Manager (ServiceManagerWin32.cpp)
// Handles are the manager's own; the status record is the platform's
// SERVICE_STATUS, whose layout is the system's.
void* ScmOpenManager(std::uint32_t nAccess, std::uint32_t* pnError);
void* ScmCreateService(void* hManager, const char16_t* pszName, const char16_t* pszDisplayName,
                       std::uint32_t nAccess, std::uint32_t nServiceType, std::uint32_t nStartType,
                       std::uint32_t nErrorControl, const char16_t* pszBinaryPath, const char16_t* pszAccount,
                       const char16_t* pszPassword, std::uint32_t* pnError);
void* ScmOpenService(void* hManager, const char16_t* pszName, std::uint32_t nAccess, std::uint32_t* pnError);
std::uint32_t ScmControl(void* hService, std::uint32_t nControl, void* pStatus);
std::uint32_t ScmQueryStatus(void* hService, void* pStatus);
std::uint32_t ScmDelete(void* hService);
std::uint32_t ScmClose(void* h);
// Runs the dispatcher for one service: pfnMain is called on the service's
// thread with its arguments; returns when the service has stopped and pfnMain
// has returned.
using ServiceMain = void (*)(std::uint32_t nArgs, char16_t** ppszArgs);
std::uint32_t ScmRunDispatcher(const char16_t* pszName, ServiceMain pfnMain);
using ServiceControlHandler = void (*)(std::uint32_t nControl);
void* ScmRegisterHandler(const char16_t* pszName, ServiceControlHandler pfnHandler, std::uint32_t* pnError);
std::uint32_t ScmSetStatus(void* hStatus, const void* pStatus);

// ---- The registry (RegistryWin32.cpp)
// Keys are the system's HKEY values; the predefined HKEY_LOCAL_MACHINE is
// LocalMachineKey() (sign-extended, as the system's headers define it).
void* LocalMachineKey();
std::uint32_t RegistryOpen(void* hKey, const char16_t* pszSubKey, std::uint32_t nAccess, void** phResult);
std::uint32_t RegistryCreate(void* hKey, const char16_t* pszSubKey, std::uint32_t nAccess, void** phResult,
                             std::uint32_t* pnDisposition);
std::uint32_t RegistryClose(void* hKey);
std::uint32_t RegistryQuery(void* hKey, const char16_t* pszName, std::uint32_t* pnType, std::uint8_t* pData,
                            std::uint32_t* pcbData);
std::uint32_t RegistrySet(void* hKey, const char16_t* pszName, std::uint32_t nType, const std::uint8_t* pData,
                          std::uint32_t cbData);
std::uint32_t RegistryDeleteValueOf(void* hKey, const char16_t* pszName);
std::uint32_t RegistryEnumValueAt(void* hKey, std::uint32_t nIndex, char16_t* pszName, std::uint32_t* pcchName,
                                  std::uint32_t* pnType, std::uint8_t* pData, std::uint32_t* pcbData);
std::uint32_t RegistryEnumKeyAt(void* hKey, std::uint32_t nIndex, char16_t* pszName, std::uint32_t* pcchName);
std::uint32_t RegistryInfo(void* hKey, std::uint32_t* pnSubKeys, std::uint32_t* pnMaxSubKeyLen,
                           std::uint32_t* pnValues, std::uint32_t* pnMaxValueNameLen, std::uint32_t* pnMaxValueLen);
std::uint32_t RegistryDeleteKeyOf(void* hKey, const char16_t* pszSubKey);
std::uint32_t RegistryDeleteTreeOf(void* hKey, const char16_t* pszSubKey);

// ---- The module and the environment (ModuleWin32.cpp)
std::u16string ModulePath();
// false when the variable is not set.
bool ReadEnvironment(const char16_t* pszName, std::u16string& strValue);
// pszValue nullptr removes the variable.
bool WriteEnvironment(const char16_t* pszName, const char16_t* pszValue);
// The attributes of a path; false when it does not exist.
bool PathAttributes(const char16_t* pszPath, bool* pbDirectory);
// Whether the file (or folder, bDirectory) can be opened for reading and,
// with bWrite, for writing too.
bool PathAccessible(const char16_t* pszPath, bool bDirectory, bool bWrite);
bool MakeDirectory(const char16_t* pszPath, std::uint32_t* pnError);
bool RemoveFile(const char16_t* pszPath, std::uint32_t* pnError);
std::u16string ProcessCommandLine();
// The command line split into arguments as the system splits it.
std::vector<std::u16string> SplitCommandLine(const char16_t* pszLine);

// ---- Files and folders (FileWin32.cpp)
// Opens with CreateFileW: nAccess GENERIC_READ (1) and/or GENERIC_WRITE (2),
// nShare the FILE_SHARE_ flags (1 read, 2 write, 4 delete), nDisposition
// CreateFileW's (1 create new, 2 create always, 3 open existing, 4 open
// always, 5 truncate existing). Handles are not inherited. The handle, or
// nullptr with *pnError; a folder is refused with ERROR_ACCESS_DENIED.
constexpr std::uint32_t kAccessRead = 1, kAccessWrite = 2;
constexpr std::uint32_t kShareRead = 1, kShareWrite = 2, kShareDelete = 4;
constexpr std::uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4;
void* OpenFileHandle(const char16_t* pszPath, std::uint32_t nAccess, std::uint32_t nShare,
                     std::uint32_t nDisposition, bool bAppend, std::uint32_t* pnError);
// Reads up to nCount bytes; *pnRead 0 at the end of the file.
std::uint32_t ReadHandle(void* h, void* pBuf, std::uint32_t nCount, std::uint32_t* pnRead);
// Reads until nCount bytes are in or the file ends; *pnGot the bytes read
// and the error of the read that failed (0 when none did).
std::uint32_t ReadHandleFully(void* h, void* pBuf, std::uint32_t nCount, std::uint32_t* pnGot);
// Writes all nCount bytes (at the end of the file for a handle opened with
// bAppend).
std::uint32_t WriteHandle(void* h, const void* pBuf, std::uint32_t nCount);
// nFrom 0 begin, 1 current, 2 end.
std::uint32_t SeekHandle(void* h, std::int64_t nOffset, std::uint32_t nFrom, std::uint64_t* pnPosition);
std::uint32_t TruncateHandle(void* h);
// Cuts the file to nSize bytes and leaves the file pointer at the new end.
std::uint32_t TruncateHandleAt(void* h, std::uint64_t nSize);
std::uint32_t HandleSize(void* h, std::uint64_t* pnSize);
// The file's volume and index: the same pair for the same file.
std::uint32_t HandleIdentity(void* h, std::uint64_t* pnVolume, std::uint64_t* pnIndex);
std::uint32_t FlushHandle(void* h);
std::uint32_t CloseFileHandle(void* h);
// Renames, replacing an existing target (bReplace) or not, and writes the
// rename through to the disk.
std::uint32_t RenamePath(const char16_t* pszFrom, const char16_t* pszTo, bool bReplace);
std::uint32_t RemoveEmptyDirectory(const char16_t* pszPath);
// Whether the path is a reparse point (a symbolic link or a junction).
bool IsReparsePoint(const char16_t* pszPath);
struct FolderEntry {
  std::u16string strName;
  bool bDirectory;
  bool bReparsePoint;
};
// The entries of a folder whose names begin with strPrefix (no "." or "..").
std::vector<FolderEntry> ListFolder(const char16_t* pszFolder, const std::u16string& strPrefix);
std::u16string TempFolder();

// ---- Sealing (SealWin32.cpp)
// AES-256-GCM through CNG: a 32-byte key, a 12-byte nonce, a 16-byte tag.
// Seal writes n cipher bytes to pCipher and the tag to pTag; Open writes n
// plain bytes to pPlain and fails (nonzero) when the tag does not match.
std::uint32_t AesGcmSeal(const std::uint8_t* pKey, const std::uint8_t* pNonce, const void* pAad, std::size_t nAad,
                         const void* pPlain, std::size_t n, void* pCipher, std::uint8_t* pTag);
std::uint32_t AesGcmOpen(const std::uint8_t* pKey, const std::uint8_t* pNonce, const void* pAad, std::size_t nAad,
                         const void* pCipher, std::size_t n, const std::uint8_t* pTag, void* pPlain);
// DPAPI with the machine's own key (CRYPTPROTECT_LOCAL_MACHINE), no user
// interface: what Protect makes opens on this machine only.
std::uint32_t ProtectForMachine(const void* p, std::size_t n, std::string& strOut);
std::uint32_t UnprotectForMachine(const void* p, std::size_t n, std::string& strOut);

// ---- The system (SystemWin32.cpp)
// Fills the buffer from the system's random source; false when it failed.
bool SystemRandom(void* pBuffer, std::size_t nLength);
// Gives the free memory of the process's heaps back to the system.
void CompactHeaps();
// The computer's NetBIOS name (GetComputerNameA: in the ANSI code page).
bool ComputerName(std::string& strName);
struct ProcessorInfo {
  std::uint16_t nArchitecture;
  std::uint32_t nPageSize, nProcessors, nType;
  std::uint16_t nLevel, nRevision;
};
void Processor(ProcessorInfo* pInfo);
// Whether the system's product type is a server's (a domain controller
// included), not a workstation's.
bool IsServerProduct();
// LookupAccountNameW: the SID into pSid (*pcbSid bytes), the domain into
// pszDomain (*pcchDomain characters), the kind of account into *pnUse.
std::uint32_t LookupAccount(const char16_t* pszSystem, const char16_t* pszAccount, void* pSid,
                            std::uint32_t* pcbSid, char16_t* pszDomain, std::uint32_t* pcchDomain, int* pnUse);
// Standard input: whether it is a console, and one line read from it with
// the echo off (false at the end of input).
bool StdinIsConsole();
bool ReadConsoleLineHidden(const char* pszPrompt, std::string& strLine);

}  // namespace win32
