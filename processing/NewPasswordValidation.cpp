#include "processing/NewPasswordValidation.h"

#include "listener/Connection.h"
#include "platform/Time.h"
#include "processing/ScriptMarkers.h"
#include "script/ScriptRunner.h"
#include "support/ControllerSettings.h"
#include "support/Masking.h"
#include "support/PerlValue.h"
#include "support/TextFile.h"
#include "support/TextHelpers.h"

namespace {

void WipeLines(CStringArray& arrLines) {
  for (CString& line : arrLines) line.Wipe();
  arrLines.clear();
}

}  // namespace

void BuildInputBlock(const CString& strSystem, const CString& strUserName, const CString& strPassword,
                     const CString& strTimestamp, const CString& strHostName, const CString& strHostUser,
                     const CString& strHostType, CStringArray& arrBlock, BOOL bPlatform) {
  arrBlock.clear();
  AppendFormatted(arrBlock, u"#");
  AppendFormatted(arrBlock, u"#   Input Values.");
  AppendFormatted(arrBlock, u"#");
  struct Field {
    const char16_t* pszFormat;
    const CString& strValue;
  } const fields[] = {
      {u"my $input_system    = \"%s\";", strSystem},   {u"my $input_username  = \"%s\";", strUserName},
      {u"my $input_password  = \"%s\";", strPassword}, {u"my $input_timestamp = \"%s\";", strTimestamp},
      {u"my $input_hostname  = \"%s\";", strHostName}, {u"my $input_hostuser  = \"%s\";", strHostUser},
      {bPlatform ? u"my $input_platform  = \"%s\";" : u"my $input_hosttype  = \"%s\";", strHostType},
  };
  for (const Field& field : fields) {
    CPerlValue value(field.strValue);
    AppendFormatted(arrBlock, field.pszFormat, value.GetEscaped());
    value.m_strValue.Wipe();
    value.m_strEscaped.Wipe();
  }
  AppendFormatted(arrBlock, nullptr);
}

void DumpScriptRun(CLogFile& log, const CString& strName, const CStringArray& astrScript, const CScriptRunner& runner) {
  // The runner's list: the masks it was given and what the script declared
  // secret.
  const CStringArray& astrSecrets = runner.m_astrSecrets;
  struct Dump {
    const char16_t* pszPart;
    const CStringArray& astrLines;
  } const dumps[] = {
      {u"Script", astrScript},
      {u"Errors", runner.m_astrPerlErrors},
      {u"Output", runner.m_astrPerlOutput},
  };
  for (const Dump& dump : dumps) {
    CStringArray astrMasked = dump.astrLines;
    MaskLines(astrMasked, astrSecrets);
    log.DumpResult(u"Processing", FormatText(u"%s> %s", strName, dump.pszPart), astrMasked);
    WipeLines(astrMasked);
  }
}

BOOL ValidateNewPassword(CLogFile& log, const CString& strSystem, const CString& strUserName,
                         const CString& strPassword, const CString& strTimestamp, const CString& strHostName,
                         const CString& strHostUser, const CString& strHostType, CString& strReply) {
  // The texts no line of the log may show: the password as received and in
  // the forms the script gets it. The log masks every line with them, the
  // messages of the script and the caller's "Password rejected: " included.
  CStringArray astrMasks = MakePasswordMasks(strPassword);
  log.AddMasks(astrMasks);

  log.Write(u"Time ..: %s", LogTimeNow());
  log.Write(u"Validating new password");
  if (!CControllerSettings::IsOn(SETTING_VALIDATION)) {
    log.Write(u"Validation disabled");
    WipeLines(astrMasks);
    return TRUE;
  }

  CStringArray astrScript;
  BuildInputBlock(strSystem, strUserName, strPassword, strTimestamp, strHostName, strHostUser, strHostType,
                  astrScript);

  const CString strFile = CControllerSettings::GetValidationScriptFile();
  CTextFile file(strFile);
  CStringArray astrFileLines;
  file.ReadLines(astrFileLines);
  if (!file.m_bOK) {
    strReply.Format(u"Error loading script file '%s' -%s", strFile, file.m_strError);
    log.SetVerbose(TRUE);
    WipeLines(astrScript);
    WipeLines(astrMasks);
    return FALSE;
  }
  astrScript.insert(astrScript.end(), astrFileLines.begin(), astrFileLines.end());

  const BOOL bVerbose = CControllerSettings::IsOn(SETTING_VERBOSE);
  CScriptRunner runner(u"Processing", u"Pwd Validation", astrScript, bVerbose, bVerbose, astrMasks, &log);
  runner.Run(0);

  // A run that could not be carried out judged nothing: the password is
  // refused (the runner logged why). Otherwise the first error line of the
  // output rejects, with its text as the reason.
  BOOL bResult = TRUE;
  if (runner.m_bRunFailed) {
    strReply = kNotCheckedReason;
    bResult = FALSE;
  } else {
    for (const CString& line : runner.m_astrPerlOutput) {
      CString strText;
      if (ClassifyScriptLine(line, TRUE, &strText) == EScriptMarker::kError) {
        strReply = strText.Trim(u" \t\r\n");
        bResult = FALSE;
        break;
      }
    }
  }

  const BOOL bErrorsFlagged = ShowScriptMessages(log, u"", runner.m_astrPerlErrors);
  const BOOL bOutputFlagged = ShowScriptMessages(log, u"", runner.m_astrPerlOutput);
  if (bErrorsFlagged || bOutputFlagged || runner.m_bRunFailed) {
    DumpScriptRun(log, u"Pwd Validation", astrScript, runner);
  }
  log.Write(u"  ----");
  WipeLines(astrScript);
  WipeLines(astrMasks);
  return bResult;
}

BOOL CConnection::ValidateNewPassword(const CString& strSystem, const CString& strUserName,
                                      const CString& strPassword, const CString& strTimestamp,
                                      const CString& strHostName, const CString& strHostUser,
                                      const CString& strHostType, CString& strReply) {
  return ::ValidateNewPassword(m_log, strSystem, strUserName, strPassword, strTimestamp, strHostName, strHostUser,
                               strHostType, strReply);
}
