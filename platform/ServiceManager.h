// The Service Control Manager, stood in for by systemd.
//
// Installing a service writes a unit file, "<service name in lower case,
// blanks as hyphens>.service", into /etc/systemd/system, or into the folder
// named by CREDFLOW_UNIT_DIR. systemctl (daemon-reload, enable, stop, disable,
// is-active) is called only when systemd runs on this machine and the unit
// folder is the system's own; with CREDFLOW_UNIT_DIR set the manager only
// writes and removes the file, so that tests never touch the machine's units.
// The service password has no place in a unit and is never written anywhere.
//
// The dispatcher runs when systemd started the process (NOTIFY_SOCKET or
// INVOCATION_ID in the environment); otherwise it fails with 1063 as Windows
// does for a program started from a console. Reported states go to systemd
// as notifications ("READY=1" when running, "STOPPING=1" when stop pending,
// "STATUS=" and the state's name always). Controls arrive as signals:
// SIGTERM stop, SIGUSR1 pause, SIGUSR2 continue, SIGHUP interrogate.
//
// Every call that fails returns FALSE (or nullptr) and sets the calling
// thread's last error (platform/Error.h) to the Windows code.
#pragma once

#include <memory>

#include "platform/CString.h"

// Service types, start types, error control.
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// Access rights. The stand-in knows only full access: it needs to write the
// unit folder.
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Service states.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Controls accepted.
constexpr DWORD SERVICE_ACCEPT_STOP = 1;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 4;

// Control codes.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

// A handle of the manager or of one service. Opaque; released with
// CloseServiceHandle (or owned by CServiceHandle).
struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
// The handle through which a running service reports its status.
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD dwArgc, char16_t** lpszArgv);
using LPHANDLER_FUNCTION = void (*)(DWORD dwControl);

struct SERVICE_TABLE_ENTRYW {
  char16_t* lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// Opens the manager. Full access needs a unit folder that exists and may be
// written: otherwise nullptr with 5 (access denied), 2 or 3 (folder missing).
// The machine and database names must be null (the local machine).
SC_HANDLE OpenSCManagerW(const char16_t* lpMachineName, const char16_t* lpDatabaseName, DWORD dwDesiredAccess);

// Writes the unit of a new service. Its fields: Description= the display
// name, ExecStart= the binary path, User= the account (no line when the
// account is null or empty: the local system account), KillMode=mixed (the
// stop signal goes to the service alone), Restart=on-failure,
// and for SERVICE_AUTO_START "WantedBy=multi-user.target" (enabled where
// systemd runs; when systemd cannot reload or enable it the file is removed
// again and the call fails, see GetLastServiceManagerStep). The password is
// accepted for the Windows signature and ignored. Fails with 1073 when the
// unit exists, 1057 for an account name a unit cannot hold, 123 for a name
// with control characters or a binary path systemd would not run (relative,
// or holding quotes, backslashes or control characters), or the file
// system's error.
// On Windows the manager's own call, with the binary path quoted when it
// holds a blank, and the account in the manager's forms: a bare name is an
// account of this computer (".\name"), "LocalSystem" the local system
// account, LocalService and NetworkService the system's service accounts
// (without a password).
SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, const char16_t* lpServiceName, const char16_t* lpDisplayName,
                         DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                         const char16_t* lpBinaryPathName, const char16_t* lpLoadOrderGroup, DWORD* lpdwTagId,
                         const char16_t* lpDependencies, const char16_t* lpServiceStartName,
                         const char16_t* lpPassword);

// What a service's unit holds beyond the fields of CreateServiceW: lines of
// its [Service] section ("Name=value", written as they stand after the
// service's own fields: its sandbox), and the folders it may write
// (ReadWritePaths=, each path quoted, with systemd's "%" escaped).
struct CServiceUnitExtras {
  CStringArray astrServiceLines;
  CStringArray astrWritablePaths;
};

// CreateServiceW with the extras in the unit (the Windows side has no units
// and leaves them out). A line holding a control
// character, or a writable path that is not absolute or holds quotes,
// backslashes or control characters, fails with 123 before anything is
// written.
SC_HANDLE CreateServiceUnitW(SC_HANDLE hSCManager, const char16_t* lpServiceName, const char16_t* lpDisplayName,
                             DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                             const char16_t* lpBinaryPathName, const char16_t* lpServiceStartName,
                             const char16_t* lpPassword, const CServiceUnitExtras& extras);

// Opens an installed service; nullptr with 1060 when its unit does not exist.
SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, const char16_t* lpServiceName, DWORD dwDesiredAccess);

// Sends a control to a service and returns its status. Only stop is
// supported (systemctl stop, not waiting); where systemd does not run, or the
// service is not active, it fails with 1062 (the service has not been started).
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, SERVICE_STATUS* lpServiceStatus);

// The service's current state from systemctl is-active (stopped where
// systemd does not run).
BOOL QueryServiceStatus(SC_HANDLE hService, SERVICE_STATUS* lpServiceStatus);

// Disables the unit where systemd runs and deletes its file. When systemd
// cannot disable it the file stays and the call fails (see
// GetLastServiceManagerStep).
BOOL DeleteService(SC_HANDLE hService);

BOOL CloseServiceHandle(SC_HANDLE hSCObject);

// Owns an SC_HANDLE.
class CServiceHandle {
 public:
  CServiceHandle() = default;
  explicit CServiceHandle(SC_HANDLE h) : m_h(h) {}
  ~CServiceHandle() { Close(); }
  CServiceHandle(CServiceHandle&& o) noexcept : m_h(o.m_h) { o.m_h = nullptr; }
  CServiceHandle& operator=(CServiceHandle&& o) noexcept {
    if (this != &o) {
      Close();
      m_h = o.m_h;
      o.m_h = nullptr;
    }
    return *this;
  }
  CServiceHandle(const CServiceHandle&) = delete;
  CServiceHandle& operator=(const CServiceHandle&) = delete;

  SC_HANDLE Get() const { return m_h; }
  explicit operator bool() const { return m_h != nullptr; }
  void Close() {
    if (m_h) CloseServiceHandle(m_h);
    m_h = nullptr;
  }

 private:
  SC_HANDLE m_h = nullptr;
};

// Linux only: the unit file name of a service: its name in lower case with
// blanks as hyphens, and ".service".
CString ServiceUnitName(const CString& strServiceName);
// The folder units are written to: CREDFLOW_UNIT_DIR, else /etc/systemd/system.
CString ServiceUnitDirectory();

// A step of systemctl that failed: the command as run, its exit status (-1
// when it could not be run or was ended by a signal) and the lines it
// printed on both streams.
struct CServiceManagerStep {
  CString strCommand;
  int nExitStatus = 0;
  CStringArray astrOutput;
};
// The systemctl step (Linux; always none on Windows) that made this
// thread's last CreateServiceW,
// ControlService or DeleteService fail; its command is empty when the call
// succeeded or failed for another reason. A failed step of CreateServiceW
// and DeleteService sets the last error 1 (ERROR_INVALID_FUNCTION), of
// ControlService 1061.
const CServiceManagerStep& GetLastServiceManagerStep();

// Hands the calling thread to the dispatcher. The table holds one entry; its
// function runs on a service thread of its own, while the calling thread
// waits for the control signals and calls the service's control handler with
// them. Returns TRUE when the service thread has ended, FALSE with 1063 when
// the process was not started by systemd.
//
// Must be called before the process starts any other thread: the control
// signals are blocked in the calling thread, and every thread started later
// inherits that, so that they reach only the dispatcher.
//
// A control that the reported status does not accept is held back when it is
// a stop (it is delivered once the service accepts stop), and dropped
// otherwise; interrogation is always delivered.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceTable);

// Registers the control handler of the service named in the dispatch table;
// called from the service function. nullptr with 1063 outside the dispatcher,
// 1060 for another name.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(const char16_t* lpServiceName, LPHANDLER_FUNCTION lpHandlerProc);

// Records the status and notifies systemd. FALSE with 6 for an unknown
// handle, 87 for a state out of range.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, const SERVICE_STATUS* lpServiceStatus);

// Reports the state of a service that runs in a process of its own: while it
// runs it accepts stop and shutdown, in every other state no control. Does
// nothing without a handle (the program runs in the console).
inline void ReportServiceState(SERVICE_STATUS_HANDLE hStatus, DWORD dwState, DWORD dwWaitHint = 0) {
  if (!hStatus) return;
  SERVICE_STATUS status;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = dwState;
  status.dwControlsAccepted = dwState == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWaitHint = dwWaitHint;
  SetServiceStatus(hStatus, &status);
}
