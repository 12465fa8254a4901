#include "tools/agent/AgentConfig.h"

#include <cctype>
#include <string>

#include "platform/AtomicFile.h"
#include "platform/Module.h"
#include "platform/Socket.h"
#include "platform/SystemInfo.h"
#include "platform/Text.h"
#include "service/ConfigFile.h"

namespace {

constexpr size_t kMaxConfigBytes = 1 << 20;

bool ParseNumber(const std::string& s, DWORD dwMin, DWORD dwMax, DWORD& dwOut) {
  if (s.empty()) return false;
  int base = 10;
  size_t i = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    i = 2;
  }
  unsigned long long v = 0;
  for (; i < s.size(); ++i) {
    const int c = static_cast<unsigned char>(s[i]);
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && std::isxdigit(c)) {
      d = std::tolower(c) - 'a' + 10;
    } else {
      return false;
    }
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFull) return false;
  }
  if (v < dwMin || v > dwMax) return false;
  dwOut = static_cast<DWORD>(v);
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

CAgentConfig::CAgentConfig(const CString& strBaseFolder) : m_strBaseFolder(strBaseFolder) {
  m_strKeyFile = Resolve(m_strBaseFolder, u"credflow-agent.keys");
  m_strWorkDir = Resolve(m_strBaseFolder, u"credflow-agent-work");
#ifdef _WIN32
  m_dwType = WindowsType();
  m_strPerl = u"TarvoxPerl";
#endif
}

DWORD CAgentConfig::WindowsType() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  DWORD dwType = kWindowsAgent | (IsServerSystem() ? kRoleServer : kRoleWorkstation);
  if (info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL ||
      info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64)
    dwType |= kProcessorIntel;
  return dwType;
}

CString CAgentConfig::DefaultPath() { return CConfigFile::GetConfigPath(GetModuleFileName()); }

CString CAgentConfig::Resolve(const CString& strBase, const CString& strPath) {
  if (strPath.IsEmpty() || IsAbsolutePath(strPath) || strBase.IsEmpty()) return strPath;
  return JoinPath(strBase, strPath);
}

BOOL CAgentConfig::ApplyText(std::string_view text, CStringArray& astrErrors) {
  const size_t nBefore = astrErrors.size();
  int nLine = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    pos = end + 1;
    ++nLine;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size() || line[i] == '#' || line[i] == '!') continue;
    size_t w = i;
    while (w < line.size() && line[w] != ' ' && line[w] != '\t') ++w;
    const std::string word = Lower(line.substr(i, w - i));
    while (w < line.size() && (line[w] == ' ' || line[w] == '\t')) ++w;
    std::string value = line.substr(w);
    // A salt's trailing blanks belong to it; other values lose theirs.
    if (word != "salt1" && word != "salt2") {
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    }
    CString strError = value.empty() ? FormatText(u"\"%s\" has no value", FromUtf8(word)) : ApplyLine(word, value);
    if (!strError.IsEmpty()) astrErrors.push_back(FormatText(u"line %d: %s", nLine, strError));
  }
  if (!AreValidHandshakeLabels(m_labels.strAgent, m_labels.strController)) {
    astrErrors.push_back(u"agentlabel and controllerlabel must be five printable ASCII characters each, and differ");
  }
  return astrErrors.size() == nBefore;
}

CString CAgentConfig::ApplyLine(const std::string& word, const std::string& value) {
  DWORD dw = 0;
  const CString strValue = FromUtf8(value);
  if (word == "port") {
    if (!ParseNumber(value, 0, 65535, dw)) return u"port must be a number from 0 to 65535";
    m_nPort = static_cast<int>(dw);
  } else if (word == "address") {
    const DWORD dwNet = inet_addr(value.c_str());
    if (dwNet == INADDR_NONE && value != "255.255.255.255") return u"address must be a dotted IPv4 address";
    m_dwAddress = ntohl(dwNet);
  } else if (word == "keyfile") {
    m_strKeyFile = Resolve(m_strBaseFolder, strValue);
  } else if (word == "allow") {
    if (!m_strAllow.IsEmpty()) m_strAllow += u' ';
    m_strAllow += strValue;
  } else if (word == "type") {
    if (!ParseNumber(value, 0, 0xFFFFFFFF, dw)) return u"type must be a number (decimal, or hexadecimal after 0x)";
    m_dwType = dw;
  } else if (word == "timeout") {
    if (!ParseNumber(value, 1, 86400, dw)) return u"timeout must be a number of seconds from 1 to 86400";
    m_dwTimeoutSeconds = dw;
  } else if (word == "idletimeout") {
    if (!ParseNumber(value, 1, 86400, dw)) return u"idletimeout must be a number of seconds from 1 to 86400";
    m_dwIdleSeconds = dw;
  } else if (word == "workdir") {
    m_strWorkDir = Resolve(m_strBaseFolder, strValue);
  } else if (word == "perl") {
    m_strPerl = strValue;
  } else if (word == "logfile") {
    m_strLogFile = Resolve(m_strBaseFolder, strValue);
  } else if (word == "handshaketimeout") {
    if (!ParseNumber(value, 1, 3600, dw)) return u"handshaketimeout must be a number of seconds from 1 to 3600";
    m_dwHandshakeSeconds = dw;
  } else if (word == "failedhandshakes") {
    if (!ParseNumber(value, 1, 100000, dw)) return u"failedhandshakes must be a number from 1 to 100000";
    m_dwFailedHandshakes = dw;
  } else if (word == "maxperaddress") {
    if (!ParseNumber(value, 1, 1024, dw)) return u"maxperaddress must be a number from 1 to 1024";
    m_nMaxPerAddress = static_cast<int>(dw);
  } else if (word == "replywindow") {
    if (!ParseNumber(value, 1, 86400, dw)) return u"replywindow must be a number of seconds from 1 to 86400";
    m_dwReplayWindowSeconds = dw;
  } else if (word == "binding") {
    const std::string v = Lower(value);
    if (v != "require" && v != "allow") return u"binding must be require or allow";
    m_bRequireBinding = v == "require";
  } else if (word == "maxconnections") {
    if (!ParseNumber(value, 1, 1024, dw)) return u"maxconnections must be a number from 1 to 1024";
    m_nMaxConnections = static_cast<int>(dw);
  } else if (word == "minuid") {
    if (!ParseNumber(value, 0, 0xFFFFFFFF, dw)) return u"minuid must be a number";
    m_accounts.m_dwMinUid = dw;
  } else if (word == "allowuser") {
    if (!m_accounts.AddAllowed(strValue)) return u"allowuser must be account names separated by blanks or commas";
  } else if (word == "refuseuser") {
    if (!m_accounts.AddRefused(strValue)) return u"refuseuser must be account names separated by blanks or commas";
  } else if (word == "salt1") {
    if (!m_salts.SetFirst(value))
      return FormatText(u"salt1 must be %u printable ASCII characters", unsigned(kFingerprintSaltFirstLength));
  } else if (word == "salt2") {
    if (!m_salts.SetSecond(value))
      return FormatText(u"salt2 must be %u printable ASCII characters", unsigned(kFingerprintSaltSecondLength));
  } else if (word == "agentlabel") {
    m_labels.strAgent = strValue;
  } else if (word == "controllerlabel") {
    m_labels.strController = strValue;
  } else {
    return FormatText(u"unknown word \"%s\"", FromUtf8(word));
  }
  return CString();
}

BOOL CAgentConfig::ReadFile(const CString& strPath, bool bMustExist, bool& bFound, CStringArray& astrErrors) {
  std::string bytes;
  CString strError;
  const int n = ReadWholeFile(strPath, kMaxConfigBytes, bytes, strError);
  bFound = n == 1;
  if (n == 0) {
    if (!bMustExist) return TRUE;
    astrErrors.push_back(FormatText(u"%s does not exist", strPath));
    return FALSE;
  }
  if (n < 0) {
    astrErrors.push_back(strError);
    return FALSE;
  }
  return ApplyText(bytes, astrErrors);
}
