#include "service/Startup.h"

#include <algorithm>

#include "agent/MachineIdentity.h"
#include "log/LogFile.h"
#include "platform/Module.h"
#include "script/AppPaths.h"
#include "service/ConfigFile.h"
#include "support/RegistryKey.h"

bool SetUpCrashReporting(CString& strDirectory) {
  CModuleLocation location;
  CString strFlagFile = JoinPath(location.m_strDirectory, kFlagFileName);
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
  // The retry list and the distribution read their values through the
  // product key whether or not a log file is kept; opening a log file binds
  // it as well and records the file's path there.
  GetProductRegistryKey().SetPath(HKEY_LOCAL_MACHINE, kProductKeyPath);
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
  CString strPerl = strParent + NativePath(kPerlFolder);
  CString strUtilities = strParent + NativePath(kUtilitiesFolder);
  lines.push_back(FormatText(u"Parent directory ....: %s", strParent));
  lines.push_back(FormatText(u"Perl directory ......: %s", strPerl));
  lines.push_back(FormatText(u"Utilities directory .: %s", strUtilities));
  // The PATH is logged once, as it is after the change (SetUpEnvironment):
  // the old one is its tail.
  plan.m_strNewPath = FormatText(u"%s%c%s", strPerl, kPathListSeparator, strUtilities);
  if (!strOldPath.IsEmpty()) plan.m_strNewPath += FormatText(u"%c%s", kPathListSeparator, strOldPath);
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
  log.Write(u"Time ..: %s", LogTimeNow());
  log.WriteList(u"Environment Variables", plan.m_astrLines);
  if (!plan.m_bValid) return;
  log.Write(u"---");

  // The first use of the machine identity: it is computed here, while only
  // this thread runs.
  CMachineIdentity& identity = GetMachineIdentity();
  identity.Compute();
  log.WriteList(u"Network Adapters", DescribeMachineIdentity(identity));
  log.Write(u"---");
}

CStringArray DescribeMachineIdentity(const CMachineIdentity& identity) {
  CStringArray lines;
  lines.push_back(FormatText(u"Address used ..: %s", identity.m_bIdentityAvailable ? u"Yes" : u"No"));
  lines.push_back(FormatText(u"Value used ....: %s", identity.m_bIdentityAvailable ? identity.GetIdentityText()
                                                                                    : identity.m_strComputerName));
  for (size_t i = 0; i < identity.m_astrCandidates.size(); ++i) {
    lines.push_back(u"-");
    lines.push_back(FormatText(u"Unit index ....: %u", identity.m_anUnitIndexes[i]));
    lines.push_back(FormatText(u"MAC Address ...: %s", identity.m_astrCandidates[i]));
    lines.push_back(FormatText(u"Description ...: %s", identity.m_astrDescriptions[i]));
  }
  return lines;
}
