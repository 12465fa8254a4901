// The Win32 calls behind child processes and the system's folders, in
// neutral types (see Win32.h for why the two sides of the Windows layer
// trade only these). Functions that fail return the Windows error code, 0
// for success.
#pragma once

#include <cstdint>
#include <string>

namespace win32 {

// ---- Child processes (ProcessWin32.cpp)
// An inheritable handle for a child's standard stream: the file opened for
// writing (created, or truncated; appended to with bAppend), shared for
// reading and writing.
std::uint32_t OpenOutputForChild(const char16_t* pszPath, bool bAppend, void** phFile);
// An inheritable copy of the caller's standard stream nStream (0 input, 1
// output, 2 error); the NUL device when the caller has none (a service).
std::uint32_t CopyStandardForChild(int nStream, void** phCopy);
// An inheritable copy of a handle of this process.
std::uint32_t CopyHandleForChild(void* h, void** phCopy);

struct ChildProcess {
  void* hProcess = nullptr;
  void* hJob = nullptr;  // the job object the child was put in, or nullptr
};
// CreateProcessW of pszProgram with the command line (which CreateProcessW
// may change in place), in pszDirectory (nullptr: the caller's), the
// caller's environment, its window hidden. The three handles are its
// standard streams and the only handles it inherits. With bOwnJob the child
// starts in a job object of its own, so that EndChildTree reaches everything
// it starts; where the system refuses the job the child runs without one.
std::uint32_t StartChild(const char16_t* pszProgram, char16_t* pszCommandLine, const char16_t* pszDirectory,
                         void* const ahStandard[3], bool bOwnJob, ChildProcess* pChild);
// 0 when the object is signalled within nMilliseconds (0xFFFFFFFF: no
// limit), 258 (WAIT_TIMEOUT) when not, else the error.
std::uint32_t WaitForObject(void* h, std::uint32_t nMilliseconds);
std::uint32_t ChildExitCode(void* hProcess, std::uint32_t* pnExitCode);
// The path of an open folder as the system has it now (without the "\\?\"
// prefix); empty when it cannot say.
std::u16string FolderPathOfHandle(void* h);
// Ends the job's processes, or the process alone without a job.
std::uint32_t EndChildTree(const ChildProcess& child, std::uint32_t nExitCode);
std::uint32_t CloseObject(void* h);

// ---- The calling process (ProcessWin32.cpp)
[[noreturn]] void QuitProcess(std::uint32_t nExitCode);
std::uint32_t CurrentProcessId();
// Whether a process of that id runs (one the caller may not open counts).
bool ProcessRuns(std::uint32_t nProcessId);
std::u16string CurrentFolder();
std::uint32_t ChangeCurrentFolder(const char16_t* pszPath);
// The console's output code page becomes UTF-8 (nothing without a console).
void UseUtf8ConsoleOutput();
// The computer's DNS host name (GetComputerNameExW) and the account the
// process runs under (GetUserNameW); empty when the system cannot say.
std::u16string DnsHostName();
std::u16string ProcessUserName();

// ---- The system's folders (ProcessWin32.cpp)
// GetSystemDirectoryW ("C:\Windows\System32").
std::u16string SystemFolder();
// GetSystemWindowsDirectoryW ("C:\Windows").
std::u16string WindowsFolder();
// GetTempPathW, with its trailing backslash.
std::u16string TempPathOfSystem();
// Whether the path names an existing file (not a folder).
bool IsExistingFile(const char16_t* pszPath);

}  // namespace win32
