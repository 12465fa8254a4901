#include "script/ScriptRunner.h"

#include <atomic>
#include <mutex>

#include "log/LogFile.h"
#include "platform/CommandLine.h"
#include "platform/Folder.h"
#include "platform/Module.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "script/AppPaths.h"
#include "support/Masking.h"
#include "support/SystemError.h"
#include "support/TextFile.h"
#include "support/TextHelpers.h"

namespace {

const char16_t kSecretMarker[] = u"{{** ";
const char16_t kMask[] = u"########";
const char16_t kInterpreter[] = u"TarvoxPerl";
const char16_t kCommandInterpreter[] = u"credflow-cmd";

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

CString TemporaryDirectory() {
  CString strDir;
  if (GetEnv(u"TEMP", strDir) && !strDir.IsEmpty()) return strDir;
  if (GetEnv(u"TMPDIR", strDir) && !strDir.IsEmpty()) return strDir;
  return u"/tmp";
}

// The private folder used when the working directory cannot be; made on
// first need and again when it has gone.
class CFallbackDirectory {
 public:
  // Empty when no private folder can be had.
  CString Get(const CString& strRefused) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_strPath.IsEmpty() && IsUsableWorkingDirectory(m_strPath)) return m_strPath;
    m_strPath.Empty();
    CString strParent = TemporaryDirectory();
    if (!CanStandOnCommandLine(strParent)) strParent = u"/tmp";
    CString strMade;
    if (!CreateUniqueDirectory(strParent, u"Tarvox-", strMade) || !IsUsableWorkingDirectory(strMade)) {
      if (!m_bFailureLogged) {
        m_bFailureLogged = true;
        CSystemError error;
        GetMainLog().WriteError(FormatText(u"No private working directory for Perl runs below %s -", strParent),
                                error.m_strText);
      }
      return CString();
    }
    if (!m_bNoticeLogged) {
      m_bNoticeLogged = true;
      GetMainLog().Write(
          u"Warn ..: Working directory %s is not private to this account or cannot stand on a "
          u"command line; Perl runs use %s",
          strRefused, strMade);
    }
    m_strPath = strMade;
    return m_strPath;
  }

 private:
  std::mutex m_lock;
  CString m_strPath;
  bool m_bNoticeLogged = false;
  bool m_bFailureLogged = false;
};

CFallbackDirectory& GetFallbackDirectory() {
  static CFallbackDirectory instance;
  return instance;
}

CString ChooseWorkingDirectory() {
  CString strDir = GetAppPaths().GetWorkingDirectory();
  if (IsUsableWorkingDirectory(strDir)) return strDir;
  return GetFallbackDirectory().Get(strDir);
}

CString CommandInterpreterPath() {
  CString strPath;
  if (GetEnv(u"COMSPEC", strPath) && !strPath.IsEmpty()) return strPath;
  return GetAppPaths().GetModuleDirectory() + kCommandInterpreter;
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
  m_strWorkDir = ChooseWorkingDirectory();
  FormPaths(dwTag, g_dwNextRun.fetch_add(1));
  m_astrDosErrors.clear();
  m_astrDosOutput.clear();
  m_astrPerlErrors.clear();
  m_astrPerlOutput.clear();
  if (m_strWorkDir.IsEmpty()) return 1;  // logged once by the fallback
  DeleteFiles();
  BuildBatch();
  Execute();
  DeleteFiles();
  return 1;
}

void CScriptRunner::FormPaths(DWORD dwTag, DWORD dwRun) {
  CString strPrefix;
  strPrefix.Format(u"KOR %u %u %s ", dwTag, dwRun, u"CredFlow");
  ReplaceChar(strPrefix, u' ', u'-');
  CString strBase = m_strWorkDir + u"/" + strPrefix;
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
    CTextFile script(m_strScriptFile);
    script.WriteLines(m_astrScript);
  }

  CProcess process;
  if (!process.Create(CommandInterpreterPath(), {u"/C", strCommandLine}, m_strWorkDir)) {
    CSystemError error;
    GetMainLog().WriteErrors(u"Create Process (Run PERL)", {strCommandLine, error.m_strText});
  } else {
    process.Wait();
  }

  CTextFile(m_strDosErrorFile).ReadLines(m_astrDosErrors);
  CTextFile(m_strDosOutputFile).ReadLines(m_astrDosOutput);
  CTextFile(m_strPerlErrorFile).ReadLines(m_astrPerlErrors);
  CTextFile(m_strPerlOutputFile).ReadLines(m_astrPerlOutput);
  CollectSecrets();
  // From now on the log of the run masks what the script declared secret in
  // every line, not only in the dumps.
  if (m_pDumpLog) m_pDumpLog->AddMasks(m_astrSecrets);
  Dump();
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
  for (const CString& name : ListFiles(strDir, u"KOR-")) DeleteFile(strDir + u"/" + name);
}
