#include "service/Startup.h"

#include <algorithm>

#include "log/LogFile.h"
#include "platform/Module.h"
#include "script/AppPaths.h"
#include "service/ConfigFile.h"

bool SetUpCrashReporting(CString& strDirectory) {
  CModuleLocation location;
  CString strFlagFile = FormatText(u"%s/%s", location.m_strDirectory, kFlagFileName);
  if (!IsReadableFile(strFlagFile)) return false;
  // Reports would go to the executable's folder; with no report library on
  // this platform nothing more is set up.
  strDirectory = location.m_strDirectory;
  return true;
}

void ReadOptionsAndOpenLog() {
  CString strCrashDirectory;
  bool bCrashReporting = SetUpCrashReporting(strCrashDirectory);

  CLogFile& log = GetMainLog();
  log.SetTraceLevel(0);
  CConfigFile& options = GetConfigFile();
  options.ReadFile(0, 0, 0, 1, kDefaultPort, 0);
  log.Open(options.m_bConsole, options.m_bLogfile, options.m_bAppend, kLogFixedName, kLogBaseName, kLogExtension);
  if (bCrashReporting) log.Write(u"Crash dump directory ...: %s", strCrashDirectory);
  // "debug" chooses the trace level; 0, the default, leaves all tracing off.
  if (options.m_nDebug > 0) log.SetTraceLevel(std::min(options.m_nDebug, 9));
}

CEnvironmentPlan PlanEnvironment(const CString& strModuleDirectory, const CString& strOldPath) {
  CEnvironmentPlan plan;
  CStringArray& lines = plan.m_astrLines;
  lines.push_back(FormatText(u"Current directory ...: %s", strModuleDirectory));

  CString strDir = strModuleDirectory;
  int n = strDir.ReverseFind(kPathSeparator);
  if (n >= 0) {
    strDir = strDir.Left(n);
    n = strDir.ReverseFind(kPathSeparator);
  }
  if (n < 0) {
    lines.push_back(u"Invalid directory - contact TARVOX AG.");
    return plan;
  }
  CString strParent = strDir.Left(n + 1);
  CString strPerl = strParent + kPerlFolder;
  CString strUtilities = strParent + kUtilitiesFolder;
  lines.push_back(FormatText(u"Parent directory ....: %s", strParent));
  lines.push_back(FormatText(u"Perl directory ......: %s", strPerl));
  lines.push_back(FormatText(u"Utilities directory .: %s", strUtilities));
  lines.push_back(FormatText(u"Current PATH ........: %s", strOldPath));
  plan.m_strNewPath = FormatText(u"%s%c%s", strPerl, kPathListSeparator, strUtilities);
  if (!strOldPath.IsEmpty()) plan.m_strNewPath += FormatText(u"%c%s", kPathListSeparator, strOldPath);
  lines.push_back(FormatText(u"Setting PATH to .....: %s", plan.m_strNewPath));
  plan.m_bValid = TRUE;
  return plan;
}

void SetUpEnvironment() {
  CLogFile& log = GetMainLog();
  CString strOldPath;
  GetEnv(u"PATH", strOldPath);
  CEnvironmentPlan plan = PlanEnvironment(GetAppPaths().GetModuleDirectory(), strOldPath);
  if (plan.m_bValid) {
    SetEnv(u"PATH", plan.m_strNewPath);
    CString strNow;
    GetEnv(u"PATH", strNow);
    plan.m_astrLines.push_back(FormatText(u"PATH is now .........: %s", strNow));
  }
  log.WriteList(u"Environment Variables", plan.m_astrLines);
  if (plan.m_bValid) log.Write(u"---");
}
