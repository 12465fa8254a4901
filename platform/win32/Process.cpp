// Child processes are not started on this side yet: Create fails with
// ERROR_NOT_SUPPORTED, so that a script run reports a failed start. The
// process's own calls (its exit, its current folder) are the system's.
#include "platform/Process.h"

#include <cstdio>

#include "platform/Error.h"
#include "platform/Module.h"
#include "platform/win32/ProcessWin32.h"

CProcess::~CProcess() = default;

void CProcess::RedirectToFile(int nStream, const CString& strPath, bool bAppend) {
  if (nStream < 1 || nStream > 2) return;
  m_redirect[nStream].strPath = strPath;
  m_redirect[nStream].bAppend = bAppend;
  m_redirect[nStream].nTarget = 0;
}

void CProcess::RedirectToStream(int nStream, int nTarget) {
  if (nStream < 1 || nStream > 2 || nTarget < 1 || nTarget > 2) return;
  m_redirect[nStream].strPath.Empty();
  m_redirect[nStream].nTarget = nTarget;
}

BOOL CProcess::Create(const CString& /*strProgram*/, const CStringArray& /*astrArgs*/,
                      const CString& /*strCurrentDirectory*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

DWORD CProcess::Wait() { return STILL_ACTIVE; }

BOOL CProcess::WaitForExit(DWORD /*dwMilliseconds*/) const { return TRUE; }

BOOL CProcess::TerminateGroup() const { return FALSE; }

BOOL SearchPath(const CString& /*strName*/, CString& strFullPath) {
  strFullPath.Empty();
  return FALSE;
}

void ExitProcess(UINT uExitCode) {
  std::fflush(stdout);
  std::fflush(stderr);
  win32::QuitProcess(uExitCode);
}

CString GetCurrentDirectory() { return CString(win32::CurrentFolder()); }

BOOL SetCurrentDirectory(const CString& strPath) {
  if (DWORD dwError = win32::ChangeCurrentFolder(strPath)) {
    SetLastError(dwError);
    return FALSE;
  }
  return TRUE;
}

// The system's own command interpreter runs the batch files.
CString GetCommandInterpreterPath() {
  CString strPath;
  if (GetEnv(u"COMSPEC", strPath) && !strPath.IsEmpty()) return strPath;
  return JoinPath(CString(win32::SystemFolder()), u"cmd.exe");
}
