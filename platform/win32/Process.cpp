// Child processes on CreateProcessW.
//
// The child gets the caller's environment, the given current folder, its
// window hidden, and as its only inherited handles its three standard
// streams: each redirected one a file opened for it, the others copies of
// the caller's (the NUL device where the caller has none, as a service).
// A child started with SetNewProcessGroup starts in a process group and a
// job object of its own: Ctrl+C at the console does not reach it, and
// TerminateGroup ends everything in the job.
//
// The command line: the command interpreter (cmd.exe) reads its own, so
// for cmd.exe with "/C" first the words after it are the interpreter's
// command, joined by blanks as they stand and passed with "/S /C" in one
// pair of quotes, which cmd.exe takes off and reads the rest unchanged.
// Every other program gets each argument quoted as the C run-time's reading
// of a command line gives it back unchanged.
#include "platform/Process.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/Error.h"
#include "platform/Module.h"
#include "platform/Sync.h"
#include "platform/win32/ProcessWin32.h"
#include "platform/win32/Win32.h"

namespace {

void* Native(NativeHandle h) { return reinterpret_cast<void*>(h); }
NativeHandle FromNative(void* p) { return reinterpret_cast<NativeHandle>(p); }

CString FileNameOf(const CString& strPath) {
  const int n = std::max(strPath.ReverseFind(u'\\'), strPath.ReverseFind(u'/'));
  return n >= 0 ? strPath.Mid(n + 1) : strPath;
}

bool IsCommandInterpreter(const CString& strProgram) {
  const CString strName = FileNameOf(strProgram);
  return strName.CompareNoCase(u"cmd.exe") == 0 || strName.CompareNoCase(u"cmd") == 0;
}

// One argument as the C run-time's command-line reading gives it back:
// quoted when it holds a blank, a tab or a quote (or is empty); inside the
// quotes a quote is escaped with a backslash and the backslashes before a
// quote, or before the closing one, are doubled.
void AppendQuotedArgument(CString& strLine, const CString& strArg) {
  if (!strArg.IsEmpty() && strArg.FindOneOf(u" \t\n\v\"") < 0) {
    strLine += strArg;
    return;
  }
  strLine += u'"';
  int nBackslashes = 0;
  for (char16_t c : strArg.Str()) {
    if (c == u'\\') {
      ++nBackslashes;
      continue;
    }
    if (c == u'"') nBackslashes = nBackslashes * 2 + 1;
    strLine += CString(u'\\', nBackslashes);
    nBackslashes = 0;
    strLine += c;
  }
  strLine += CString(u'\\', nBackslashes * 2);
  strLine += u'"';
}

// The program's own path as the first word: quoted, so that a path holding
// blanks ("C:\Program Files\...") is one word. A path cannot hold a quote.
CString ProgramWord(const CString& strProgram) { return u"\"" + strProgram + u"\""; }

CString FormCommandLine(const CString& strProgram, const CStringArray& astrArgs) {
  CString strLine = ProgramWord(strProgram);
  if (IsCommandInterpreter(strProgram) && !astrArgs.empty() && astrArgs[0].CompareNoCase(u"/C") == 0) {
    strLine += u" /S /C \"";
    for (size_t i = 1; i < astrArgs.size(); ++i) {
      if (i > 1) strLine += u' ';
      strLine += astrArgs[i];
    }
    strLine += u'"';
    return strLine;
  }
  for (const CString& strArg : astrArgs) {
    strLine += u' ';
    AppendQuotedArgument(strLine, strArg);
  }
  return strLine;
}

// Closes the handles opened for a child's streams when it goes out of scope.
struct CStreamHandles {
  void* ah[3] = {nullptr, nullptr, nullptr};
  ~CStreamHandles() {
    for (void* h : ah) {
      if (h) win32::CloseObject(h);
    }
  }
};

}  // namespace

CProcess::~CProcess() {
  if (IsRunning()) Wait();
}

void CProcess::RedirectToFile(int nStream, const CString& strPath, bool bAppend) {
  if (nStream < 1 || nStream > 2) return;
  m_redirect[nStream].strPath = strPath;
  m_redirect[nStream].bAppend = bAppend;
  m_redirect[nStream].nTarget = 0;
  m_redirect[nStream].hFile = kInvalidNativeHandle;
}

void CProcess::RedirectToHandle(int nStream, NativeHandle hFile) {
  if (nStream < 1 || nStream > 2) return;
  Redirection r;
  r.hFile = hFile;
  m_redirect[nStream] = r;
}

void CProcess::RedirectToStream(int nStream, int nTarget) {
  if (nStream < 1 || nStream > 2 || nTarget < 1 || nTarget > 2) return;
  m_redirect[nStream].strPath.Empty();
  m_redirect[nStream].nTarget = nTarget;
}

// The job object of the group ends the tree; the limit is the caller's and
// Windows bounds no file sizes of a job.
void CProcess::SetProcessTreeGuard(DWORD dwLimitMs, std::uint64_t nMaxFileBytes) {
  m_bGuard = true;
  m_bNewGroup = true;
  m_dwGuardLimitMs = dwLimitMs;
  m_nGuardMaxFileBytes = nMaxFileBytes;
}

BOOL CProcess::Create(const CString& strProgram, const CStringArray& astrArgs, const CString& strCurrentDirectory) {
  if (IsRunning()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CStreamHandles streams;
  DWORD dwError = win32::CopyStandardForChild(0, &streams.ah[0]);
  // The files first, then the copies, which may name where a file went.
  for (int i = 1; i <= 2 && dwError == 0; ++i) {
    const Redirection& r = m_redirect[i];
    if (!r.strPath.IsEmpty()) dwError = win32::OpenOutputForChild(r.strPath, r.bAppend, &streams.ah[i]);
    else if (r.hFile != kInvalidNativeHandle) dwError = win32::CopyHandleForChild(Native(r.hFile), &streams.ah[i]);
  }
  for (int i = 1; i <= 2 && dwError == 0; ++i) {
    if (streams.ah[i]) continue;
    const int nTarget = m_redirect[i].nTarget;
    if (nTarget != 0 && nTarget != i && !m_redirect[nTarget].strPath.IsEmpty()) {
      // "2>&1" after "1> file": the same open file, so that the two streams
      // share its position and write in order.
      dwError = win32::CopyHandleForChild(streams.ah[nTarget], &streams.ah[i]);
    } else {
      dwError = win32::CopyStandardForChild(nTarget != 0 ? nTarget : i, &streams.ah[i]);
    }
  }
  if (dwError != 0) {
    SetLastError(dwError);
    return FALSE;
  }

  CString strLine = FormCommandLine(strProgram, astrArgs);
  std::u16string line = strLine.Str();  // CreateProcessW may write into it
  win32::ChildProcess child;
  // A folder the caller has open is named by the path the system has for it
  // now, wherever it has gone.
  CString strDirectory = strCurrentDirectory;
  if (m_hCurrentDirectory != kInvalidNativeHandle) {
    strDirectory = CString(win32::FolderPathOfHandle(Native(m_hCurrentDirectory)).c_str());
    if (strDirectory.IsEmpty()) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return FALSE;
    }
  }
  const char16_t* pszDirectory = strDirectory.IsEmpty() ? nullptr : strDirectory.GetString();
  dwError = win32::StartChild(strProgram, line.data(), pszDirectory, streams.ah, m_bNewGroup, &child);
  if (dwError != 0) {
    SetLastError(dwError);
    return FALSE;
  }
  m_pid = FromNative(child.hProcess);
  m_job = child.hJob ? FromNative(child.hJob) : kInvalidNativeHandle;
  return TRUE;
}

DWORD CProcess::Wait() {
  if (!IsRunning()) return STILL_ACTIVE;
  win32::WaitForObject(Native(m_pid), INFINITE);
  DWORD dwCode = 0;
  if (win32::ChildExitCode(Native(m_pid), &dwCode) != 0) dwCode = 1;
  win32::CloseObject(Native(m_pid));
  if (m_job != kInvalidNativeHandle) win32::CloseObject(Native(m_job));
  m_pid = kInvalidNativeHandle;
  m_job = kInvalidNativeHandle;
  return dwCode;
}

BOOL CProcess::WaitForExit(DWORD dwMilliseconds) const {
  if (!IsRunning()) return TRUE;
  return win32::WaitForObject(Native(m_pid), dwMilliseconds) == 0 ? TRUE : FALSE;
}

BOOL CProcess::TerminateGroup() const {
  if (!IsRunning()) return FALSE;
  win32::ChildProcess child;
  child.hProcess = Native(m_pid);
  child.hJob = m_job != kInvalidNativeHandle ? Native(m_job) : nullptr;
  const DWORD dwError = win32::EndChildTree(child, 1);
  if (dwError != 0) {
    SetLastError(dwError);
    return FALSE;
  }
  return TRUE;
}

// As the command interpreter looks a program up: a name with a folder in it
// is taken as it stands, any other is searched in the folders of PATH in
// order; a name without an extension is tried with each extension of
// PATHEXT in turn (".COM;.EXE;.BAT;.CMD" when it is not set). The current
// folder is not searched, unlike the interpreter: a service's current
// folder is not a place programs are to come from.
BOOL SearchPath(const CString& strName, CString& strFullPath) {
  strFullPath.Empty();
  if (strName.IsEmpty()) return FALSE;
  CStringArray astrExtensions;
  {
    const CString strFile = FileNameOf(strName);
    if (strFile.Find(u'.') >= 0) astrExtensions.push_back(CString());
    CString strPathExt;
    if (!GetEnv(u"PATHEXT", strPathExt) || strPathExt.IsEmpty()) strPathExt = u".COM;.EXE;.BAT;.CMD";
    int nStart = 0;
    while (nStart <= strPathExt.GetLength()) {
      int nEnd = strPathExt.Find(u';', nStart);
      if (nEnd < 0) nEnd = strPathExt.GetLength();
      CString strExt = strPathExt.Mid(nStart, nEnd - nStart);
      strExt.Trim();
      if (!strExt.IsEmpty()) astrExtensions.push_back(strExt);
      nStart = nEnd + 1;
    }
  }
  auto tryFolder = [&](const CString& strCandidate) {
    for (const CString& strExt : astrExtensions) {
      const CString strPath = strCandidate + strExt;
      if (win32::IsExistingFile(strPath)) {
        strFullPath = strPath;
        return true;
      }
    }
    return false;
  };
  if (strName.FindOneOf(u"\\/:") >= 0) return tryFolder(strName) ? TRUE : FALSE;
  CString strPath;
  GetEnv(u"PATH", strPath);
  int nStart = 0;
  while (nStart <= strPath.GetLength()) {
    int nEnd = strPath.Find(kPathListSeparator, nStart);
    if (nEnd < 0) nEnd = strPath.GetLength();
    CString strFolder = strPath.Mid(nStart, nEnd - nStart);
    strFolder.Trim(u'"');
    if (!strFolder.IsEmpty() && tryFolder(JoinPath(strFolder, strName))) return TRUE;
    nStart = nEnd + 1;
  }
  return FALSE;
}

CString GetCommandInterpreterPath() {
  CString strPath;
  if (GetEnv(u"COMSPEC", strPath) && !strPath.IsEmpty()) return strPath;
  return JoinPath(CString(win32::SystemFolder()), u"cmd.exe");
}

void ExitProcess(UINT uExitCode) {
  std::fflush(stdout);
  std::fflush(stderr);
  win32::QuitProcess(uExitCode);
}

DWORD GetCurrentProcessId() { return win32::CurrentProcessId(); }

BOOL IsProcessAlive(DWORD dwProcessId) { return dwProcessId != 0 && win32::ProcessRuns(dwProcessId) ? TRUE : FALSE; }

CString GetCurrentDirectory() { return CString(win32::CurrentFolder()); }

BOOL SetCurrentDirectory(const CString& strPath) {
  const DWORD dwError = win32::ChangeCurrentFolder(strPath);
  if (dwError != 0) SetLastError(dwError);
  return dwError == 0 ? TRUE : FALSE;
}
