#include "filter/FilterSettings.h"

#include <string>
#include <vector>

#include "filter/ClientKey.h"
#include "platform/Module.h"
#include "platform/Text.h"

namespace {

bool ParseSeconds(const CString& s, DWORD dwMax, DWORD& dw) {
  if (s.IsEmpty() || s.GetLength() > 9) return false;
  DWORD n = 0;
  for (char16_t ch : s.Str()) {
    if (ch < u'0' || ch > u'9') return false;
    n = n * 10 + static_cast<DWORD>(ch - u'0');
  }
  if (n == 0 || n > dwMax) return false;
  dw = n;
  return true;
}

}  // namespace

CString GetClientDataFolder() {
  CString strFolder;
  if (GetEnv(u"CREDFLOW_DATA_DIR", strFolder) && !strFolder.IsEmpty()) return strFolder;
  if (!GetEnv(u"ProgramData", strFolder) || strFolder.IsEmpty()) {
    if (!GetEnv(u"ALLUSERSPROFILE", strFolder) || strFolder.IsEmpty()) strFolder = u"C:\\ProgramData";
  }
  return JoinPath(strFolder, NativePath(u"Tarvox AG/KORCredFlow/Client"));
}

void LoadFilterSettings(CFilterSettings& settings, CStringArray& astrProblems) {
  settings = CFilterSettings();
  std::vector<CClientKeyLine> lines;
  if (const LONG nResult = ReadClientKeyLines(lines, astrProblems)) {
    astrProblems.push_back(FormatText(u"the key HKLM\\%s cannot be read (error %d)", kClientKeyPath, nResult));
  }
  // The words the Linux client knows are read as the lines of its file:
  // the "controller" lines together (they replace the list as a whole), the
  // others one by one, so that a problem names its value.
  const CString strData = GetClientDataFolder();
  auto apply = [&](const std::string& strText, const CString& strWord) {
    CStringArray astrErrors;
    // Paths stand as given: the file's folder of the Linux client has no
    // counterpart here.
    if (CClientConfigFile::ApplyText(strText, CString(), settings.config, astrErrors)) return;
    for (const CString& s : astrErrors) {
      const int nColon = s.Find(u": ");
      astrProblems.push_back(FormatText(u"\"%s\": %s", strWord, nColon >= 0 ? s.Mid(nColon + 2) : s));
    }
  };
  std::string strControllers;
  for (const CClientKeyLine& line : lines) {
    const CString& w = line.strWord;
    const CString& v = line.strValue;
    auto is = [&w](const char16_t* psz) { return w.CompareNoCase(psz) == 0; };
    if (is(u"validate-timeout")) {
      if (!ParseSeconds(v, 60, settings.dwValidateTimeout))
        astrProblems.push_back(FormatText(u"\"validate-timeout\" %s is not 1 to 60 seconds", v));
    } else if (is(u"validate")) {
      if (v == u"0" || v == u"1") settings.bValidate = v == u"1";
      else astrProblems.push_back(FormatText(u"\"validate\" %s is neither 0 nor 1", v));
    } else if (is(u"spool")) {
      settings.strSpool = v;
    } else if (v.Find(u'\n') >= 0 || v.Find(u'\r') >= 0 || w.Find(u' ') >= 0 || w.Find(u'\t') >= 0 ||
               w.Find(u'#') == 0) {
      astrProblems.push_back(FormatText(u"\"%s\" holds a line break, or its name a blank", w));
    } else if (is(u"controller")) {
      strControllers += ToUtf8(w) + " " + ToUtf8(v) + "\n";
    } else {
      apply(ToUtf8(w) + " " + ToUtf8(v) + "\n", w);
    }
  }
  if (!strControllers.empty()) apply(strControllers, u"controller");
  if (settings.strSpool.IsEmpty()) settings.strSpool = JoinPath(strData, u"Spool");
  if (settings.config.m_strLogFile.IsEmpty()) settings.config.m_strLogFile = JoinPath(strData, u"credflow-client.log");
  settings.strSystem = settings.config.m_strDomain;
  if (settings.strSystem.IsEmpty() && !GetEnv(u"USERDOMAIN", settings.strSystem)) settings.strSystem.Empty();
}
