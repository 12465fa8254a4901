#include "client/ClientConfig.h"

#include <string>

#include "platform/AtomicFile.h"
#include "platform/Text.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A decimal number within [dwMin, dwMax].
bool ParseNumber(std::u16string_view s, DWORD dwMin, DWORD dwMax, DWORD& dwOut) {
  if (s.empty() || s.size() > 10) return false;
  unsigned long long v = 0;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + static_cast<unsigned>(c - u'0');
  }
  if (v < dwMin || v > dwMax) return false;
  dwOut = static_cast<DWORD>(v);
  return true;
}

CString Resolve(const CString& strBase, const CString& strPath) {
  if (strPath[0] == u'/' || strBase.IsEmpty()) return strPath;
  CString s = strBase;
  if (s[s.GetLength() - 1] != u'/') s += u'/';
  return s + strPath;
}

// An error text for the line, or empty when it was applied.
CString ApplyLine(const std::string& word, const CString& strValue, const CString& strBase, CClientConfig& config,
                  bool& bControllersSeen) {
  if (word == "controller") {
    CString strController;
    if (!CClientConfigFile::ParseController(strValue, strController))
      return u"controller must be HOST or HOST:PORT, the port a number from 1 to 65535";
    if (!bControllersSeen) config.m_astrControllers.clear();
    bControllersSeen = true;
    config.m_astrControllers.push_back(strController);
  } else if (word == "tls-ca") {
    config.m_strTlsCA = Resolve(strBase, strValue);
  } else if (word == "tls-cert") {
    config.m_strTlsCert = Resolve(strBase, strValue);
  } else if (word == "tls-key") {
    config.m_strTlsKey = Resolve(strBase, strValue);
  } else if (word == "timeout") {
    if (!ParseNumber(strValue.Str(), 1, CClientConfig::kMaxTimeoutSeconds, config.m_dwTimeoutSeconds))
      return FormatText(u"timeout must be a number of seconds from 1 to %u", unsigned(CClientConfig::kMaxTimeoutSeconds));
  } else if (word == "unanswered") {
    if (strValue.CompareNoCase(u"accept") == 0) config.m_bAcceptUnanswered = true;
    else if (strValue.CompareNoCase(u"refuse") == 0) config.m_bAcceptUnanswered = false;
    else return u"unanswered must be accept or refuse";
  } else if (word == "queue") {
    config.m_strQueue = Resolve(strBase, strValue);
  } else if (word == "log") {
    config.m_strLogFile = Resolve(strBase, strValue);
  } else if (word == "domain") {
    if (strValue.FindOneOf(u" \t") >= 0) return u"domain must be one name without blanks";
    config.m_strDomain = strValue;
  } else if (word == "include") {
    config.m_astrInclude.push_back(strValue);
  } else if (word == "exclude") {
    config.m_astrExclude.push_back(strValue);
  } else if (word == "include-group") {
    config.m_astrIncludeGroups.push_back(strValue);
  } else if (word == "exclude-group") {
    config.m_astrExcludeGroups.push_back(strValue);
  } else {
    return FormatText(u"unknown word \"%s\"", FromUtf8(word));
  }
  return CString();
}

}  // namespace

BOOL CClientConfigFile::ParseController(const CString& strValue, CString& strController) {
  CString strHost = strValue;
  int nPort = CClientConfig::kDefaultPort;
  const int nColon = strValue.ReverseFind(u':');
  if (nColon >= 0) {
    DWORD dw = 0;
    if (!ParseNumber(strValue.Mid(nColon + 1).Str(), 1, 65535, dw)) return FALSE;
    nPort = static_cast<int>(dw);
    strHost = strValue.Left(nColon);
  }
  if (strHost.IsEmpty() || strHost.FindOneOf(u" \t:") >= 0) return FALSE;
  strController = FormatText(u"%s:%d", strHost, nPort);
  return TRUE;
}

BOOL CClientConfigFile::ApplyText(std::string_view text, const CString& strBaseFolder, CClientConfig& config,
                                  CStringArray& astrErrors) {
  const size_t nBefore = astrErrors.size();
  bool bControllersSeen = false;
  int nLine = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++nLine;
    while (!line.empty() && (IsBlank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    size_t w = 0;
    while (w < line.size() && !IsBlank(line[w])) ++w;
    const std::string word = Lower(std::string(line.substr(0, w)));
    while (w < line.size() && IsBlank(line[w])) ++w;
    const CString strValue = FromUtf8(line.substr(w));
    const CString strError = strValue.IsEmpty()
                                 ? FormatText(u"\"%s\" has no value", FromUtf8(word))
                                 : ApplyLine(word, strValue, strBaseFolder, config, bControllersSeen);
    if (!strError.IsEmpty()) astrErrors.push_back(FormatText(u"line %d: %s", nLine, strError));
  }
  return astrErrors.size() == nBefore;
}

BOOL CClientConfigFile::Read(const CString& strPath, CClientConfig& config, CStringArray& astrErrors) {
  std::string bytes;
  CString strError;
  const int n = ReadWholeFile(strPath, kMaxBytes, bytes, strError);
  if (n == 0) {
    astrErrors.push_back(FormatText(u"%s does not exist", strPath));
    return FALSE;
  }
  if (n < 0) {
    astrErrors.push_back(strError);
    return FALSE;
  }
  const int nSlash = strPath.ReverseFind(u'/');
  const CString strBase = nSlash > 0 ? strPath.Left(nSlash) : CString(nSlash == 0 ? u"/" : u"");
  return ApplyText(bytes, strBase, config, astrErrors);
}
