// Child processes in the manner of CreateProcessW and WaitForSingleObject.
//
// A process is started with posix_spawn (under a guard of its process tree,
// with fork: see SetProcessTreeGuard): the program and its arguments go to
// it as they are, no shell takes part. The child gets the caller's
// environment, the given current directory, default signal dispositions and
// an empty signal mask, and no descriptor of the parent apart from its three
// standard streams: the standard input and any stream that is not redirected
// are inherited, every other descriptor is closed in the child.
//
// Threads: distinct CProcess objects may be used from distinct threads at the
// same time; one object from one thread at a time.
#pragma once

#include <cstdint>

#include "platform/CString.h"

class CProcess {
 public:
  static constexpr DWORD STILL_ACTIVE = 259;

  CProcess() = default;
  // A child that was started and not yet waited for is waited for here, so
  // that no zombie is left behind.
  ~CProcess();
  CProcess(const CProcess&) = delete;
  CProcess& operator=(const CProcess&) = delete;

  // Sends the child's standard output (nStream 1) or standard error (2) into
  // a file, created mode 0600 or truncated (appended to when bAppend).
  // An empty path restores inheritance.
  void RedirectToFile(int nStream, const CString& strPath, bool bAppend = false);
  // Sends the child's standard output or error into a file the caller has
  // open (and keeps, and closes after Create).
  void RedirectToHandle(int nStream, NativeHandle hFile);
  // The child starts in the folder the caller has open (platform/
  // FolderHandle.h), whatever its path has become since; it overrides the
  // path given to Create.
  void SetCurrentDirectoryHandle(NativeHandle hFolder) { m_hCurrentDirectory = hFolder; }
  // Sends the child's standard output or error to where the caller's own
  // stream nTarget (1 or 2) goes, after the redirections above ("2>&1").
  void RedirectToStream(int nStream, int nTarget);

  // Makes the child the leader of a process group of its own, so that
  // TerminateGroup reaches every process it starts in turn. Set before
  // Create.
  void SetNewProcessGroup(bool bNewGroup) { m_bNewGroup = bNewGroup; }

  // Runs the program under a guard of its whole process tree, in a process
  // group of its own: the guard, which stands between this process and the
  // program, is the subreaper of everything the program starts (a process
  // whose parent ends is handed to the guard, even after setsid), and when
  // the program has ended, or dwLimitMs after the start (0: no limit), it
  // kills every process left of the tree and collects it. No file the tree
  // writes grows past nMaxFileBytes (0: no bound): a write beyond it fails.
  // The exit code Wait returns is the program's (128 plus SIGKILL when it
  // was stopped at the limit); 127 when it could not be started, 126 when
  // its files could not be bounded. The guard is a copy of this process
  // made for the run, not a program started from a file. On Windows the
  // job object of the process group ends the tree (TerminateGroup), the
  // caller keeps the limit, and files are not bounded. Set before Create.
  void SetProcessTreeGuard(DWORD dwLimitMs, std::uint64_t nMaxFileBytes);

  // Starts strProgram (a path; no search) with astrArgs as its arguments
  // after argv[0], which is strProgram itself. On Windows the arguments go
  // onto one command line, each quoted so that the C run-time's reading
  // gives it back unchanged; for the command interpreter (cmd.exe) with
  // "/C" first, the words after it are its command line, joined by blanks
  // as they stand (quote paths in them with QuoteForCommandLine). strCurrentDirectory empty:
  // the caller's. On failure returns FALSE and sets the last error
  // (ERROR_FILE_NOT_FOUND for a missing program or redirection folder,
  // ERROR_ACCESS_DENIED, ...); nothing is left running.
  BOOL Create(const CString& strProgram, const CStringArray& astrArgs, const CString& strCurrentDirectory);

  // Waits without time limit for the child to end and returns its exit code:
  // the status it exited with, or 128 plus the number of the signal that
  // ended it. Returns STILL_ACTIVE when no child is running.
  DWORD Wait();
  BOOL IsRunning() const { return m_pid > 0; }

  // Waits up to dwMilliseconds (INFINITE: without limit) for the child to
  // end, without collecting it: TRUE when it has ended (or none is running),
  // so that Wait returns at once; FALSE at the limit.
  BOOL WaitForExit(DWORD dwMilliseconds) const;
  // Ends the child at once (SIGKILL): its whole process group when it was
  // started with SetNewProcessGroup. Until Wait collects the child its
  // process id stays reserved, so the signal cannot reach a stranger. May be
  // called from another thread while the owner is in WaitForExit, never
  // alongside Create or Wait.
  BOOL TerminateGroup() const;

 private:
  struct Redirection {
    CString strPath;
    bool bAppend = false;
    int nTarget = 0;  // 1 or 2: a copy of that stream of the caller
    NativeHandle hFile = kInvalidNativeHandle;  // a file of the caller's
  };
  NativeHandle m_hCurrentDirectory = kInvalidNativeHandle;
  Redirection m_redirect[3];
  bool m_bNewGroup = false;
  bool m_bGuard = false;
  DWORD m_dwGuardLimitMs = 0;
  std::uint64_t m_nGuardMaxFileBytes = 0;
  // The process id here; the process handle on Windows.
  NativeHandle m_pid = kInvalidNativeHandle;
  // Windows: the job object of a child started in a group of its own.
  [[maybe_unused]] NativeHandle m_job = kInvalidNativeHandle;
};

// Looks a program up as the command interpreter does: a name holding a "/"
// is taken as it stands; any other name is searched in the folders of PATH,
// in order. Only regular files the caller may execute count. On Windows a
// name without an extension is tried with each extension of PATHEXT. Returns FALSE
// and leaves strFullPath empty when none is found.
BOOL SearchPath(const CString& strName, CString& strFullPath);

// Ends the process at once with the exit code, as ExitProcess does on a
// process whose other threads are still at work: they are not waited for,
// and the destructors of process-wide objects do not run (they could meet
// those threads). Buffered standard streams are flushed first.
[[noreturn]] void ExitProcess(UINT uExitCode);

// The calling process's id.
DWORD GetCurrentProcessId();
// Whether a process of that id exists (one of another account counts).
BOOL IsProcessAlive(DWORD dwProcessId);

// The calling process's current directory ("CD"); empty when it cannot be
// read.
CString GetCurrentDirectory();
BOOL SetCurrentDirectory(const CString& strPath);

// The command interpreter that runs batch files: COMSPEC when it is set and
// not empty, else the system's own. Here that is credflow-cmd beside the
// running program; on Windows cmd.exe in the system folder.
CString GetCommandInterpreterPath();
