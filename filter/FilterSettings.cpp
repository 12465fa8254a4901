#include "filter/FilterSettings.h"

#include <vector>

#include "filter/ClientKey.h"
#include "platform/Module.h"

namespace {

char16_t Fold(char16_t ch) {
  // The case folding the names' comparison uses elsewhere: Basic Latin and
  // Latin-1.
  if ((ch >= u'A' && ch <= u'Z') || (ch >= 0xC0 && ch <= 0xDE && ch != 0xD7)) return static_cast<char16_t>(ch + 32);
  return ch;
}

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

bool MatchesAccountPattern(const CString& strName, const CString& strPattern) {
  const std::u16string& n = strName.Str();
  const std::u16string& p = strPattern.Str();
  // Greedy with one back-track point: the last "*" seen.
  size_t i = 0, j = 0, nStar = std::u16string::npos, nMark = 0;
  while (i < n.size()) {
    if (j < p.size() && (p[j] == u'?' || (p[j] != u'*' && Fold(p[j]) == Fold(n[i])))) {
      ++i;
      ++j;
    } else if (j < p.size() && p[j] == u'*') {
      nStar = j++;
      nMark = i;
    } else if (nStar != std::u16string::npos) {
      j = nStar + 1;
      i = ++nMark;
    } else {
      return false;
    }
  }
  while (j < p.size() && p[j] == u'*') ++j;
  return j == p.size();
}

AccountSkip GetAccountSkip(const CString& strAccount, DWORD dwRid, const CFilterSettings& settings) {
  if (!strAccount.IsEmpty() && strAccount[strAccount.GetLength() - 1] == u'$') return AccountSkip::kMachine;
  if (dwRid == 502 || strAccount.CompareNoCase(u"krbtgt") == 0) return AccountSkip::kKrbtgt;
  for (const CString& p : settings.astrExclude) {
    if (MatchesAccountPattern(strAccount, p)) return AccountSkip::kExcluded;
  }
  if (settings.astrInclude.empty()) return AccountSkip::kReported;
  for (const CString& p : settings.astrInclude) {
    if (MatchesAccountPattern(strAccount, p)) return AccountSkip::kReported;
  }
  return AccountSkip::kNotIncluded;
}

const char16_t* AccountSkipText(AccountSkip skip) {
  switch (skip) {
    case AccountSkip::kReported: return u"reported";
    case AccountSkip::kMachine: return u"a machine account";
    case AccountSkip::kKrbtgt: return u"the key distribution account";
    case AccountSkip::kExcluded: return u"excluded";
    case AccountSkip::kNotIncluded: return u"not included";
  }
  return u"";
}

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
  for (const CClientKeyLine& line : lines) {
    const CString& w = line.strWord;
    const CString& v = line.strValue;
    auto is = [&w](const char16_t* psz) { return w.CompareNoCase(psz) == 0; };
    if (is(u"controller")) settings.astrControllers.push_back(v);
    else if (is(u"include")) settings.astrInclude.push_back(v);
    else if (is(u"exclude")) settings.astrExclude.push_back(v);
    else if (is(u"include-group")) settings.astrIncludeGroup.push_back(v);
    else if (is(u"exclude-group")) settings.astrExcludeGroup.push_back(v);
    else if (is(u"timeout")) {
      if (!ParseSeconds(v, 3600, settings.dwTimeout))
        astrProblems.push_back(FormatText(u"\"timeout\" %s is not 1 to 3600 seconds", v));
    } else if (is(u"validate-timeout")) {
      if (!ParseSeconds(v, 60, settings.dwValidateTimeout))
        astrProblems.push_back(FormatText(u"\"validate-timeout\" %s is not 1 to 60 seconds", v));
    } else if (is(u"validate")) {
      if (v == u"0" || v == u"1") settings.bValidate = v == u"1";
      else astrProblems.push_back(FormatText(u"\"validate\" %s is neither 0 nor 1", v));
    } else if (is(u"unanswered")) {
      if (v.CompareNoCase(u"accept") == 0) settings.bUnansweredAccept = TRUE;
      else if (v.CompareNoCase(u"refuse") == 0) settings.bUnansweredAccept = FALSE;
      else astrProblems.push_back(FormatText(u"\"unanswered\" %s is neither accept nor refuse", v));
    }
    else if (is(u"system")) settings.strSystem = v;
    else if (is(u"spool")) settings.strSpool = v;
    else if (is(u"log")) settings.strLog = v;
    else if (is(u"tls-ca")) settings.strTlsCa = v;
    else if (is(u"tls-cert")) settings.strTlsCert = v;
    else if (is(u"tls-key")) settings.strTlsKey = v;
    else astrProblems.push_back(FormatText(u"\"%s\" is not a word of the client's configuration", w));
  }
  const CString strData = GetClientDataFolder();
  if (settings.strSpool.IsEmpty()) settings.strSpool = JoinPath(strData, u"Spool");
  if (settings.strLog.IsEmpty()) settings.strLog = JoinPath(strData, u"credflow-client.log");
  if (settings.strSystem.IsEmpty() && !GetEnv(u"USERDOMAIN", settings.strSystem)) settings.strSystem.Empty();
}
