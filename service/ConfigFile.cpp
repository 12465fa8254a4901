#include "service/ConfigFile.h"

#include <climits>
#include <string>
#include <string_view>

#include "log/LogFile.h"
#include "platform/File.h"
#include "platform/Module.h"
#include "platform/Text.h"

namespace {

bool IsWordSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The first two blank-separated words of a line.
void FirstTwoWords(std::string_view line, std::string_view& word, std::string_view& value) {
  auto next = [&line](size_t& pos) {
    while (pos < line.size() && IsWordSpace(line[pos])) ++pos;
    size_t start = pos;
    while (pos < line.size() && !IsWordSpace(line[pos])) ++pos;
    return line.substr(start, pos - start);
  };
  size_t pos = 0;
  word = next(pos);
  value = next(pos);
}

// "1"/"true" give 1, "0"/"false" give 0; anything else leaves the flag.
void SetFlag(int& flag, const CString& strValue) {
  if (strValue == u"1" || strValue.CompareNoCase(u"true") == 0)
    flag = 1;
  else if (strValue == u"0" || strValue.CompareNoCase(u"false") == 0)
    flag = 0;
}

// Leading decimal digits with an optional sign, held to the 32-bit range.
int ToNumber(std::string_view value) {
  size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  long long n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    n = n * 10 + (value[i] - '0');
    if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) n = -n;
  if (n > INT_MAX) n = INT_MAX;
  return static_cast<int>(n);
}

// Whether a value is wholly a number of ToNumber's form.
bool IsWholeNumber(std::string_view value) {
  size_t i = value.size() > 0 && (value[0] == '+' || value[0] == '-') ? 1 : 0;
  if (i == value.size()) return false;
  for (; i < value.size(); ++i)
    if (value[i] < '0' || value[i] > '9') return false;
  return true;
}

bool IsFlagValue(const CString& strValue) {
  return strValue == u"1" || strValue == u"0" || strValue.CompareNoCase(u"true") == 0 ||
         strValue.CompareNoCase(u"false") == 0;
}

const char16_t* YesNo(int b) { return b ? u"Yes" : u"No"; }

}  // namespace

CConfigFile& GetConfigFile() {
  static CConfigFile options;
  return options;
}

CString CConfigFile::GetConfigPath(const CString& strModulePath) {
  int slash = strModulePath.ReverseFind(kPathSeparator);
  int dot = strModulePath.ReverseFind(u'.');
  // Only a "." inside the file name, and not its first character (a hidden
  // file's name), starts an extension.
  if (dot > slash + 1) return strModulePath.Left(dot) + u".cfg";
  return strModulePath + u".cfg";
}

int CConfigFile::ReadFile(int bAppend, int bConsole, int nDebug, int bLogfile, int nPort, int nTimeout) {
  return ReadFileFor(GetModuleFileName(), bAppend, bConsole, nDebug, bLogfile, nPort, nTimeout);
}

int CConfigFile::ReadFileFor(const CString& strModulePath, int bAppend, int bConsole, int nDebug, int bLogfile,
                             int nPort, int nTimeout) {
  m_bAppend = bAppend;
  m_bConsole = bConsole;
  m_nDebug = nDebug;
  m_bLogfile = bLogfile;
  m_nPort = nPort;
  m_nTimeout = nTimeout;
  m_astrProblems.clear();
  m_nLine = 0;
  m_bLineStart = true;
  if (strModulePath.IsEmpty()) return 0;

  CLogFile& log = GetMainLog();
  CString strPath = GetConfigPath(strModulePath);
  log.Trace(9, u"Config file: %s", strPath);
  log.Trace(9, u"");
  DumpOptions(u"Before");

  CFile file;
  // A folder of that name opens on this platform but holds no lines; as on
  // Windows, where opening it fails, it counts as no file.
  if (IsDirectory(strPath) || !file.Open(strPath, CFile::modeRead | CFile::shareDenyNone | CFile::typeText)) {
    log.Trace(9, u"Can't open configuration file.");
    log.Trace(9, u"");
    return 0;
  }
  std::string pending;
  try {
    char buf[4096];
    for (UINT n; (n = file.Read(buf, sizeof buf)) > 0;) ApplyPiece(pending, std::string_view(buf, n));
  } catch (const CFileException&) {
    // A read that fails part-way ends the file; what was read stands.
  }
  if (!pending.empty()) ApplyLine(pending);
  log.Trace(9, u"");
  file.Abort();
  DumpOptions(u"After");
  return 1;
}

void CConfigFile::ApplyText(std::string_view bytes) {
  m_astrProblems.clear();
  m_nLine = 0;
  m_bLineStart = true;
  std::string pending;
  ApplyPiece(pending, bytes);
  if (!pending.empty()) ApplyLine(pending);
}

void CConfigFile::ApplyPiece(std::string& strPending, std::string_view piece) {
  // A line is what one read of at most 511 characters returns: up to and
  // including the line feed, or 511 characters of a longer line.
  for (char c : piece) {
    strPending.push_back(c);
    if (c == '\n' || strPending.size() == static_cast<size_t>(kMaxLineChars)) {
      ApplyLine(strPending);
      strPending.clear();
    }
  }
}

void CConfigFile::ApplyLine(const std::string& raw) {
  // A piece of a longer line is not a line of its own for the count.
  if (m_bLineStart) ++m_nLine;
  m_bLineStart = !raw.empty() && raw.back() == '\n';
  // A line is a zero-terminated text: a zero byte ends it.
  std::string_view line(raw.c_str());
  if (line.empty() || line[0] == '!' || line[0] == '#') return;
  std::string_view word, value;
  FirstTwoWords(line, word, value);
  if (word.empty() || value.empty()) return;
  CString strWord = FromAnsi(word);
  CString strValue = FromAnsi(value);
  auto problem = [&](const char16_t* pszForm) {
    m_astrProblems.push_back(FormatText(u"line %d: %s '%s' is not %s", m_nLine, strWord, strValue, pszForm));
  };
  const bool bFlag = strWord.CompareNoCase(u"append") == 0 || strWord.CompareNoCase(u"console") == 0 ||
                     strWord.CompareNoCase(u"logfile") == 0;
  const bool bNumber = strWord.CompareNoCase(u"debug") == 0 || strWord.CompareNoCase(u"timeout") == 0;
  if (bFlag && !IsFlagValue(strValue)) problem(u"1, 0, true or false");
  if (bNumber && !IsWholeNumber(value)) problem(u"a number");
  if (strWord.CompareNoCase(u"port") == 0 && (!IsWholeNumber(value) || ToNumber(value) < 0 || ToNumber(value) > 65535))
    problem(u"a port number (0 to 65535)");
  if (strWord.CompareNoCase(u"append") == 0)
    SetFlag(m_bAppend, strValue);
  else if (strWord.CompareNoCase(u"console") == 0)
    SetFlag(m_bConsole, strValue);
  else if (strWord.CompareNoCase(u"logfile") == 0)
    SetFlag(m_bLogfile, strValue);
  else if (strWord.CompareNoCase(u"debug") == 0)
    m_nDebug = ToNumber(value);
  else if (strWord.CompareNoCase(u"port") == 0)
    m_nPort = ToNumber(value);
  else if (strWord.CompareNoCase(u"timeout") == 0)
    m_nTimeout = ToNumber(value);
}

void CConfigFile::DumpOptions(const CString& strPrefix) const {
  CLogFile& log = GetMainLog();
  log.Trace(9, u"%s: Append .......: %s", strPrefix, YesNo(m_bAppend));
  log.Trace(9, u"%s: Console ......: %s", strPrefix, YesNo(m_bConsole));
  log.Trace(9, u"%s: Debug level ..: %u", strPrefix, m_nDebug);
  log.Trace(9, u"%s: Logfile ......: %s", strPrefix, YesNo(m_bLogfile));
  log.Trace(9, u"%s: Port .........: %u", strPrefix, m_nPort);
  log.Trace(9, u"%s: Timeout ......: %u", strPrefix, m_nTimeout);
  log.Trace(9, u"");
}
