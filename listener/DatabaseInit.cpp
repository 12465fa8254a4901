#include "listener/DatabaseInit.h"

#include "log/LogFile.h"
#include "platform/Module.h"
#include "script/ScriptRunner.h"
#include "support/RegistryKey.h"
#include "support/TextFile.h"

namespace {

void WritePrefixed(CLogFile& log, const CString& strPrefix, const CString& strTitle, const CStringArray& astrLines) {
  CStringArray astrOut;
  astrOut.reserve(astrLines.size() + 1);
  astrOut.push_back(strPrefix + strTitle);
  for (const CString& line : astrLines) astrOut.push_back(strPrefix + line);
  log.WriteLines(astrOut);
}

}  // namespace

void RunDatabaseInitialisation(CLogFile& log, const CString& strModuleDirectory) {
  // No run is active yet: whatever carries the run prefix is a crashed
  // run's, and may hold a password.
  CScriptRunner::DeleteLeftoverFiles();

  CString strPath = strModuleDirectory + NativePath(u"Scripts/DefineDatabase.txt");
  CTextFile file(strPath);
  CStringArray astrScript;
  file.ReadLines(astrScript);
  if (!file.m_bOK) log.Write(u"Error loading script file '%s' -\n%s", strPath, file.m_strError);

  CStringArray astrErrors;
  CStringArray astrOutput;
  {
    CScriptRunner runner(u"Initialising Database", CString(), astrScript, FALSE, FALSE, CStringArray());
    runner.Run(0);
    astrErrors = runner.m_astrPerlErrors;
    astrOutput = runner.m_astrPerlOutput;
  }

  GetProductRegistryKey().SetBool(u"Retry-Show-Status", TRUE);

  if (!astrErrors.empty()) WritePrefixed(log, u"[9998] ", u"@@ Initialising Database> Errors", astrErrors);
  WritePrefixed(log, u"[9999] ", u"@@ Initialising Database> Output", astrOutput);
}
