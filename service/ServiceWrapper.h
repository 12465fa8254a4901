// CServiceWrapper: one executable that installs itself as a service, removes
// itself, runs under the service manager or runs on the console.
//
// The derived class supplies the service's work in Run. Start, called once
// by the entry, picks the process's mode from the command line: usage,
// install, remove, console run, or the service manager's dispatcher.
//
// One instance per process: the constructor publishes it in a process-wide
// pointer through which the control handlers reach it, and the destructor
// withdraws it (after removing the console control handler, so that no
// handler still runs on it).
//
// Threads: Start and the mode operations on the main thread; Run on the
// service thread (service mode) or the main thread (console mode); Stop,
// Pause, Continue from the control handlers (the dispatcher on the main
// thread, or the console thread). SetStatus may be called from any of them.
#pragma once

#include <atomic>

#include "platform/CString.h"
#include "platform/ServiceManager.h"
#include "platform/Sync.h"

class CServiceWrapper {
 public:
  // Values of m_nRunState.
  static constexpr LONG kRunStateRunning = 1;
  static constexpr LONG kRunStateStarting = 2;
  static constexpr LONG kRunStateStopping = 3;
  static constexpr LONG kRunStateConstructed = 4;

  // What Start does, chosen from the command line.
  enum class Mode { kUsage, kInstall, kRemove, kConsole, kService };

  // Stores the names, resolves the executable's path and parses the process
  // command line. Logs while it runs: the main log must be open.
  CServiceWrapper(const CString& strServiceName, const CString& strDisplayName, const CString& strDescription,
                  const CString& strNotice);
  virtual ~CServiceWrapper();
  CServiceWrapper(const CServiceWrapper&) = delete;
  CServiceWrapper& operator=(const CServiceWrapper&) = delete;

  // Takes the process's command line and hides the password of "-install"
  // from the process list at once. The entry calls it before anything else
  // runs; the constructor then parses what was taken (without it, the
  // constructor reads the command line and hides the password itself).
  static void TakeCommandLine();

  // Carries out the mode of the command line; returns when it is done.
  // FALSE when an install or a remove failed, or when the service did not
  // start (GetStartFailure then says why); the process then exits 1.
  BOOL Start();
  // The service's work; returns when the service has stopped.
  virtual void Run() = 0;
  // What the unit of "-install" holds beyond the service's own fields: its
  // sandbox and the folders it may write. Nothing unless the service says.
  virtual CServiceUnitExtras GetUnitExtras() const { return CServiceUnitExtras(); }

  // Control requests. The first stop's reason is kept for the stop line.
  void Stop(const CString& strReason = u"stop requested");
  void Pause();
  void Continue();

  // Reports a state (SERVICE_*), its wait hint in milliseconds and an exit
  // code. In console mode the state is only recorded and the result is TRUE;
  // otherwise the result of reporting it to the manager.
  BOOL SetStatus(DWORD dwState, DWORD dwWaitHint, DWORD dwExitCode);

  // Re-parses a command line (the program's path first): the four mode
  // flags, the start type, user name and password start afresh.
  void ParseCommandLine(const CString& strCommandLine);
  // Parses the arguments as the process received them: their words, joined
  // by blanks, as ParseCommandLine does; an account argument that held a
  // blank itself (split into two words there) is marked for refusal.
  void ParseArguments(const CStringArray& astrArgs);
  Mode GetMode() const;

  // The system's message for an error code without its line break, or
  // "Error <code>" for a code the system has no text for.
  static CString FormatSystemError(DWORD dwCode);
  // The lines of the usage, as "-?" writes them under "Command line".
  static CStringArray UsageLines();
  // The trace name of a service state.
  static CString StateName(DWORD dwState);

  // The manager's entry points, reaching the instance through the
  // process-wide pointer.
  static void ServiceMain(DWORD dwArgc, char16_t** lpszArgv);
  static void ServiceControlHandler(DWORD dwControl);
  static BOOL ConsoleCtrlHandler(DWORD dwEvent);

  LONG GetRunState() const { return m_nRunState.load(); }
  BOOL IsConsoleMode() const { return m_bConsoleMode; }
  BOOL IsHelp() const { return m_bHelp; }
  BOOL IsInstall() const { return m_bInstall; }
  BOOL IsRemove() const { return m_bRemove; }
  DWORD GetStartType() const { return m_nStartType; }
  const CString& GetUserName() const { return m_strUserName; }
  BOOL HasPassword() const { return !m_strPassword.IsEmpty(); }
  // The account of "-install" came in one argument holding a blank: no
  // account name can, and the words of it are not the account.
  BOOL IsAccountSplit() const { return m_bAccountSplit; }
  const CString& GetExecutablePath() const { return m_strExecutable; }
  const CStringArray& GetArguments() const { return m_astrArgs; }
  // The last state stored by SetStatus.
  SERVICE_STATUS GetStatus();
  // Why the service stopped: the first stop request's reason.
  CString GetStopReason();
  // Why the console run or the service did not start: one line naming the
  // cause, or empty. The entry prints it on standard error.
  CString GetStartFailure();
  // Records the cause of a failed start (the first one stands).
  void SetStartFailure(const CString& strCause);

 protected:
  void ShowUsage();
  BOOL Install();
  BOOL Remove();
  void RunOnConsole();
  void StartDispatcher();

  // The block of a failed system call: the title, a line of "=" of its
  // length, its code and text, an empty line.
  static void WriteErrorBlock(const CString& strTitle, DWORD dwCode);
  // The same for a call of the service manager, followed by the systemctl
  // step that made it fail, when one did: "Command .......: ", "Exit status
  // ...: " and each line it printed as "Output ........: ".
  static void WriteManagerErrorBlock(const CString& strTitle, DWORD dwCode);
  // Overwrites the password and the command-line word that held it.
  void WipePassword();
  // The install password from standard input or the terminal (no echo).
  void ReadPassword();

  CEvent m_hStopEvent;  // auto-reset, signalled by Stop
  std::atomic<LONG> m_nRunState{kRunStateConstructed};
  BOOL m_bConsoleMode = FALSE;
  BOOL m_bHelp = FALSE;
  BOOL m_bInstall = FALSE;
  BOOL m_bRemove = FALSE;
  DWORD m_nCheckPoint = 1;
  DWORD m_nStartType = SERVICE_DEMAND_START;
  CString m_strNotice;
  CString m_strDisplayName;
  CString m_strPassword;
  CString m_strDescription;
  CString m_strServiceName;
  CString m_strUserName;
  CString m_strExecutable;
  CStringArray m_astrArgs;
  int m_nPasswordArg = -1;  // index of the password in m_astrArgs
  int m_nInstallArg = -1;   // index of the "-install" word in m_astrArgs
  BOOL m_bAccountSplit = FALSE;
  SERVICE_STATUS m_status;
  CCriticalSection m_csStatus;  // m_status, m_nCheckPoint and the two texts below
  CString m_strStopReason;
  CString m_strStartFailure;
  BOOL m_bConsoleHandler = FALSE;
};
