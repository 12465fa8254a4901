#include "script/ScriptRunner.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "log/LogFile.h"
#include "platform/CommandLine.h"
#include "platform/Folder.h"
#include "platform/Module.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/Sync.h"
#include "script/AppPaths.h"
#include "support/ControllerSettings.h"
#include "support/Masking.h"
#include "support/SystemError.h"
#include "support/TextFile.h"
#include "support/TextHelpers.h"

namespace {

const char16_t kSecretMarker[] = u"{{** ";
const char16_t kMask[] = u"########";
const char16_t kInterpreter[] = u"TarvoxPerl";

std::atomic<DWORD> g_dwNextRun{1};

// A path must reach the batch file and the command interpreter intact: as
// ANSI text, with no line end, and with nothing the interpreter acts on even
// where a quoted path stands outside the quotes of an ECHO line.
bool CanStandOnCommandLine(const CString& strPath) {
  bool bLossy = false;
  ToAnsi(strPath, &bLossy);
  if (bLossy || strPath.IsEmpty()) return false;
  for (char16_t c : strPath.Str()) {
    if (c < u' ' || c == u'"' || c == u'<' || c == u'>' || c == u'|' || c == u'&' || c == u'^') return false;
  }
  return true;
}

bool IsUsableWorkingDirectory(const CString& strPath) {
  return IsPrivateDirectory(strPath) && CanStandOnCommandLine(strPath);
}

// The private folder used when the working directory cannot be: made on
// first need, kept for the rest of the process (made again when it has gone
// or can no longer be used), and removed when the process ends.
class CFallbackDirectory {
 public:
  // Empty when no private folder can be had; strReason then says why.
  CString Get(const CString& strRefused, CString& strReason) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_strPath.IsEmpty() && IsUsableWorkingDirectory(m_strPath)) return m_strPath;
    RemoveLocked();
    CString strParent = GetTempFolder();
    if (!CanStandOnCommandLine(strParent)) strParent = GetSystemTempFolder();
    CString strMade;
    if (!CreateUniqueDirectory(strParent, u"Tarvox-", strMade)) {
      CSystemError error;
      strReason = FormatText(u"No private working directory for Perl runs below %s - %s", strParent, error.m_strText);
      strReason.TrimRight(u" \r\n");
      return CString();
    }
    m_strPath = strMade;
    if (!IsUsableWorkingDirectory(strMade)) {
      strReason = FormatText(u"No private working directory for Perl runs: %s cannot be used", strMade);
      RemoveLocked();
      return CString();
    }
    if (!m_bNoticeLogged) {
      m_bNoticeLogged = true;
      GetMainLog().Write(
          u"Warn ..: Working directory %s is not private to this account or cannot stand on a "
          u"command line; Perl runs use %s",
          strRefused, strMade);
    }
    return m_strPath;
  }

  // Removes the folder with what runs left in it.
  void Remove() {
    std::lock_guard<std::mutex> guard(m_lock);
    RemoveLocked();
  }

 private:
  void RemoveLocked() {
    if (m_strPath.IsEmpty()) return;
    // Only a folder this process made and still owns alone.
    if (IsPrivateDirectory(m_strPath)) {
      for (const CString& name : ListFiles(m_strPath, u"KOR-")) DeleteFile(JoinPath(m_strPath, name));
      RemoveDirectory(m_strPath);
    }
    m_strPath.Empty();
  }

  std::mutex m_lock;
  CString m_strPath;
  bool m_bNoticeLogged = false;
};

// Never destroyed: runs may still be going on other threads while the
// process ends. The folder is removed at exit by the object below.
CFallbackDirectory& GetFallbackDirectory() {
  static CFallbackDirectory* instance = new CFallbackDirectory;
  return *instance;
}

struct CFallbackDirectoryRemover {
  ~CFallbackDirectoryRemover() { GetFallbackDirectory().Remove(); }
} g_fallbackRemover;

CString ChooseWorkingDirectory(CString& strReason) {
  CString strDir = GetAppPaths().GetWorkingDirectory();
  if (IsUsableWorkingDirectory(strDir)) return strDir;
  return GetFallbackDirectory().Get(strDir, strReason);
}

// The runs whose process is alive, so that TerminateAll can reach them.
class CActiveRuns {
 public:
  struct CEntry {
    const CProcess* pProcess;
    bool bTerminated = false;
  };

  // The count of TerminateAll calls; taken before a start and handed to Add,
  // so that a run started while TerminateAll ran is ended as well.
  unsigned long long Generation() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_nGeneration;
  }
  void Add(CEntry* pEntry, unsigned long long nGeneration) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries.push_back(pEntry);
    if (nGeneration != m_nGeneration) TerminateLocked(pEntry);
  }
  // Before the process is collected, so that its group is never signalled
  // once its number may be taken by another. Returns whether it was ended by
  // TerminateAll.
  bool Remove(CEntry* pEntry) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries.erase(std::remove(m_entries.begin(), m_entries.end(), pEntry), m_entries.end());
    return pEntry->bTerminated;
  }
  void TerminateAll() {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_nGeneration;
    for (CEntry* p : m_entries) TerminateLocked(p);
  }

 private:
  static void TerminateLocked(CEntry* pEntry) {
    pEntry->bTerminated = true;
    pEntry->pProcess->TerminateGroup();
  }

  std::mutex m_lock;
  std::vector<CEntry*> m_entries;
  unsigned long long m_nGeneration = 0;
};

CActiveRuns& GetActiveRuns() {
  static CActiveRuns* instance = new CActiveRuns;
  return *instance;
}

DWORD RunTimeLimitSeconds() {
  DWORD dwSeconds = CControllerSettings::ReadDWORD(CControllerSettings::kScriptTimeout, 0);
  return dwSeconds == 0 ? CScriptRunner::kDefaultTimeoutSeconds : dwSeconds;
}

void WipeLines(CStringArray& astrLines) {
  for (CString& s : astrLines) s.Wipe();
  astrLines.clear();
}

}  // namespace

CScriptRunner::CScriptRunner(const CString& strSection, const CString& strTitle, const CStringArray& astrScript,
                             BOOL bShowScript, BOOL bShowOutput, const CStringArray& astrSecrets, CLogFile* pDumpLog)
    : m_bShowScript(bShowScript),
      m_bShowOutput(bShowOutput),
      m_strWorkDir(GetAppPaths().GetWorkingDirectory()),
      m_strSection(strSection),
      m_strTitle(strTitle),
      m_astrScript(astrScript),
      m_astrSecrets(astrSecrets),
      m_pDumpLog(pDumpLog) {}

CScriptRunner::~CScriptRunner() {
  WipeLines(m_astrScript);
  WipeLines(m_astrSecrets);
  WipeLines(m_astrPerlOutput);
  WipeLines(m_astrPerlErrors);
}

int CScriptRunner::Run(DWORD dwTag) {
  m_bRunFailed = FALSE;
  m_strRunFailure.Empty();
  CString strReason;
  m_strWorkDir = ChooseWorkingDirectory(strReason);
  FormPaths(dwTag, g_dwNextRun.fetch_add(1));
  m_astrDosErrors.clear();
  m_astrDosOutput.clear();
  m_astrPerlErrors.clear();
  m_astrPerlOutput.clear();
  if (m_strWorkDir.IsEmpty()) {
    Fail(strReason);
  } else {
    DeleteFiles();
    BuildBatch();
    Execute();
    DeleteFiles();
  }
  if (m_bRunFailed) {
    CLogFile& log = m_pDumpLog ? *m_pDumpLog : GetMainLog();
    log.WriteError(FormatText(u"Run PERL failed (%s%s%s)", m_strSection, m_strTitle.IsEmpty() ? u"" : u" - ", m_strTitle),
                   m_strRunFailure);
  }
  return 1;
}

void CScriptRunner::TerminateAll() { GetActiveRuns().TerminateAll(); }

void CScriptRunner::Fail(const CString& strReason) {
  if (m_bRunFailed) return;
  m_bRunFailed = TRUE;
  m_strRunFailure = strReason;
}

void CScriptRunner::FormPaths(DWORD dwTag, DWORD dwRun) {
  CString strPrefix;
  strPrefix.Format(u"KOR %u %u %s ", dwTag, dwRun, u"CredFlow");
  ReplaceChar(strPrefix, u' ', u'-');
  CString strBase = JoinPath(m_strWorkDir, strPrefix);
  m_strBatchFile = strBase + u"DOS-Script.bat";
  m_strDosOutputFile = strBase + u"DOS-Output.txt";
  m_strDosErrorFile = strBase + u"DOS-Errors.txt";
  m_strScriptFile = strBase + u"PERL-Script.pl";
  m_strPerlOutputFile = strBase + u"PERL-Output.txt";
  m_strPerlErrorFile = strBase + u"PERL-Errors.txt";
}

void CScriptRunner::DeleteFiles() const {
  for (const CString* p : {&m_strDosErrorFile, &m_strDosOutputFile, &m_strBatchFile, &m_strPerlErrorFile,
                           &m_strPerlOutputFile, &m_strScriptFile}) {
    DeleteFile(*p);
  }
}

void CScriptRunner::BuildBatch() {
  // Paths holding blanks are quoted; ChooseWorkingDirectory admitted only
  // paths that need nothing else.
  CString strCommand;
  strCommand.Format(u"%s %s %s 1> %s 2> %s", kInterpreter, u"", QuoteForCommandLine(m_strScriptFile),
                    QuoteForCommandLine(m_strPerlOutputFile), QuoteForCommandLine(m_strPerlErrorFile));
  m_astrBatch = {
      u"ECHO OFF",
      u"ECHO #",
      u"ECHO TARVOX DOS Command file to run the PERL script " + QuoteForCommandLine(m_strScriptFile),
      u"ECHO #",
      u"ECHO Current Directory",
      u"ECHO +++++++++++++++++",
      u"CD",
      u"ECHO #",
      u"ECHO No additional PERL flags have been specified.",
      u"ECHO #",
      u"ECHO The default PERL installation will be used.",
      u"ECHO #",
      u"ECHO #   Ensure no Perl 5 libraries used (overcome ORACLE 10 problem)",
      u"ECHO #",
      u"SET PERL5LIB=",
      u"ECHO PERL Command",
      u"ECHO ++++++++++++",
      u"ECHO \"" + strCommand + u"\"",
      strCommand,
      u"ECHO #",
      u"ECHO Finished",
  };
}

void CScriptRunner::Execute() {
  CString strCommandLine;
  strCommandLine.Format(u"%s 1> %s 2> %s", QuoteForCommandLine(m_strBatchFile), QuoteForCommandLine(m_strDosOutputFile),
                        QuoteForCommandLine(m_strDosErrorFile));
  {
    CTextFile batch(m_strBatchFile);
    batch.WriteLines(m_astrBatch);
    if (!batch.m_bOK) Fail(FormatText(u"The batch file could not be written - %s", batch.m_strError));
    CTextFile script(m_strScriptFile);
    script.WriteLines(m_astrScript);
    if (!script.m_bOK) Fail(FormatText(u"The script file could not be written - %s", script.m_strError));
  }
  // Half a script must not run.
  if (m_bRunFailed) {
    CollectSecrets();
    Dump();
    return;
  }

  CProcess process;
  process.SetNewProcessGroup(true);
  CActiveRuns& runs = GetActiveRuns();
  const unsigned long long nGeneration = runs.Generation();
  const DWORD dwLimit = RunTimeLimitSeconds();
  if (!process.Create(GetCommandInterpreterPath(), {u"/C", strCommandLine}, m_strWorkDir)) {
    CSystemError error;
    GetMainLog().WriteErrors(u"Create Process (Run PERL)", {strCommandLine, error.m_strText});
    CString strText = error.m_strText;
    strText.TrimRight(u" \r\n");
    Fail(FormatText(u"The command interpreter could not be started - %s", strText));
    CollectSecrets();
    Dump();
    return;
  }

  CActiveRuns::CEntry entry{&process};
  runs.Add(&entry, nGeneration);
  const DWORD dwLimitMs = dwLimit > INFINITE / 1000 - 1 ? INFINITE - 1 : dwLimit * 1000;
  const bool bTimedOut = !process.WaitForExit(dwLimitMs);
  if (bTimedOut) {
    process.TerminateGroup();
    process.WaitForExit(INFINITE);
  }
  const bool bTerminated = runs.Remove(&entry);
  const DWORD dwExitCode = process.Wait();
  if (bTimedOut) {
    Fail(FormatText(u"The script run reached its time limit of %u seconds and was ended", dwLimit));
  } else if (bTerminated) {
    Fail(u"The script run was ended by the controller's stop");
  }

  ReadCapturedFiles();
  if (dwExitCode != 0 && m_astrPerlOutput.empty()) {
    Fail(FormatText(u"The script run ended with exit code %u before the script gave any output", dwExitCode));
  }
  CollectSecrets();
  Dump();
}

void CScriptRunner::ReadCapturedFiles() {
  struct {
    const CString& strPath;
    CStringArray& astrLines;
  } const files[] = {
      {m_strDosErrorFile, m_astrDosErrors},
      {m_strDosOutputFile, m_astrDosOutput},
      {m_strPerlErrorFile, m_astrPerlErrors},
      {m_strPerlOutputFile, m_astrPerlOutput},
  };
  for (const auto& f : files) {
    CTextFile file(f.strPath);
    file.ReadLines(f.astrLines);
    if (!file.m_bOK) Fail(FormatText(u"The output of the run could not be read back - %s", file.m_strError));
  }
}

void CScriptRunner::CollectSecrets() {
  for (const CString& line : m_astrPerlOutput) {
    if (line.Left(5) != kSecretMarker) continue;
    CString strSecret = line.Mid(5);
    // An empty text hides nothing; as a secret it would mask every pair of
    // quotes in the dumps.
    if (strSecret.IsEmpty()) continue;
    bool bKnown = false;
    for (const CString& s : m_astrSecrets) bKnown = bKnown || s == strSecret;
    if (!bKnown) m_astrSecrets.push_back(strSecret);
    strSecret.Wipe();
  }
  // From now on the log of the run masks the whole list in every line, not
  // only in the dumps.
  if (m_pDumpLog) m_pDumpLog->AddMasks(m_astrSecrets);
}

void CScriptRunner::Dump() const {
  if (!m_pDumpLog) return;
  if (m_bShowScript) {
    m_pDumpLog->DumpScript(m_strSection, m_strTitle + u"> DOS Commands", m_astrBatch);
    CStringArray astrScript = m_astrScript;
    MaskSecrets(astrScript, m_astrSecrets);
    m_pDumpLog->DumpScript(m_strSection, m_strTitle + u"> PERL Script", astrScript);
    WipeLines(astrScript);
  }
  if (m_bShowOutput) {
    CStringArray astrErrors = m_astrPerlErrors;
    CStringArray astrOutput = m_astrPerlOutput;
    MaskSecrets(astrErrors, m_astrSecrets);
    MaskSecrets(astrOutput, m_astrSecrets);
    m_pDumpLog->DumpResult(m_strSection, m_strTitle + u"> DOS Errors", m_astrDosErrors);
    m_pDumpLog->DumpResult(m_strSection, m_strTitle + u"> DOS Output", m_astrDosOutput);
    m_pDumpLog->DumpResult(m_strSection, m_strTitle + u"> PERL Errors", astrErrors);
    m_pDumpLog->DumpResult(m_strSection, m_strTitle + u"> PERL Output", astrOutput);
    WipeLines(astrErrors);
    WipeLines(astrOutput);
  }
}

void CScriptRunner::MaskSecrets(CStringArray& astrLines, const CStringArray& astrSecrets) {
  if (astrSecrets.empty()) return;
  for (CString& line : astrLines) {
    if (line.Left(5) == kSecretMarker) {
      line.Wipe();  // the text after the marker is a secret
      line = CString(kSecretMarker) + kMask;
      continue;
    }
    // Every occurrence, not only the quoted ones and those after "..: ": a
    // script that prints the password bare must not put it in the log.
    MaskText(line, astrSecrets);
  }
}

void CScriptRunner::DeleteLeftoverFiles() {
  CString strDir = GetAppPaths().GetWorkingDirectory();
  // Only a folder of this account: elsewhere the names are not ours to judge.
  if (!IsPrivateDirectory(strDir)) return;
  for (const CString& name : ListFiles(strDir, u"KOR-")) DeleteFile(JoinPath(strDir, name));
}
