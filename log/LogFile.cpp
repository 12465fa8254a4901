#include "log/LogFile.h"

#include <cstdio>
#include <string>

#include "platform/Module.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "support/ControllerSettings.h"
#include "support/RegistryKey.h"

namespace {

// The three locks are shared by every CLogFile object. They are made on
// first use and never destroyed, so that logs of other process-wide objects
// can still write while the process ends.
CCriticalSection& BlockLock() {
  static CCriticalSection* p = new CCriticalSection;
  return *p;
}
CCriticalSection& LineLock() {
  static CCriticalSection* p = new CCriticalSection;
  return *p;
}
CCriticalSection& TraceLock() {
  static CCriticalSection* p = new CCriticalSection;
  return *p;
}

// --- Registry-backed points of the log, kept together here. ---
// "Settings LogfileFolder" (default empty): the folder setting, read afresh at every Open.
CString ReadLogfileFolderSetting() { return CControllerSettings::ReadString(CControllerSettings::kLogfileFolder, CString()); }
// "Settings m_bVerboseOnError": whether an error makes a capture end with its detail.
BOOL IsVerboseOnErrorSet() { return CControllerSettings::IsOn(SETTING_VERBOSE_ON_ERROR); }
// A registry file that cannot be parsed makes every setting read as its
// default; the main log says so once for each broken state of the file,
// naming the file and the line.
// While the main log has no file the report waits for the next Open.
bool ReportRegistryProblem(const CString& strProblem) {
  CLogFile& log = GetMainLog();
  if (!log.IsOpen()) return false;
  log.Write(u"Error .: The registry file cannot be used: %s", strProblem);
  log.Write(u"Error .: Settings read as their defaults and nothing is written to it until it is repaired.");
  return true;
}
// Binds the product key and stores the log file's path there as "Common-Logfile".
// From then on registry problems go to this log (one found earlier, while
// the log had no file yet, is written now).
void PublishLogfilePath(const CString& strPath) {
  CRegistryKey& key = GetProductRegistryKey();
  key.SetPath(HKEY_LOCAL_MACHINE, kProductKeyPath);
  key.SetString(kCommonLogfileValue, strPath);
  RegSetProblemHandler(&ReportRegistryProblem);
}

CString FormatLine(LPCTSTR pszFormat, const CFormatArg* pArgs, size_t nArgs, size_t nMax) {
  CString s;
  s.AppendFormatV(pszFormat, pArgs, nArgs, nMax);
  return s;
}

void AppendGrowing(CStringArray& arr, const CString& s) {
  // The capture lists grow in steps of 1000 entries.
  if (arr.size() == arr.capacity()) arr.reserve(arr.capacity() + 1000);
  arr.push_back(s);
}

void PutConsoleLine(const std::string& utf8) {
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

CLogFile::CLogFile() = default;
CLogFile::~CLogFile() = default;

CLogFile& GetMainLog() {
  // Never destroyed: a thread that is still writing while the process ends
  // must not find it gone. Every line is flushed when written, and the
  // process's end closes the file.
  static CLogFile* log = new CLogFile;
  return *log;
}

// ---------------------------------------------------------------------------
// Opening

CString CLogFile::ChooseFolder() {
  CString strFolder = ReadLogfileFolderSetting();
  if (strFolder.IsEmpty() || !IsReadWriteDirectory(strFolder)) {
    strFolder = GetModuleFileName();
    int n = strFolder.ReverseFind(kPathSeparator);
    strFolder = n >= 0 ? strFolder.Left(n + 1) : CString();
  }
  if (!strFolder.IsEmpty() && strFolder[strFolder.GetLength() - 1] != kPathSeparator) strFolder += kPathSeparator;
  return strFolder;
}

CString CLogFile::MakeFileName(BOOL bAppend, const CString& strFixedName, const CString& strBaseName,
                               const CString& strExtension) {
  if (bAppend) return strFixedName;
  CTime now = CTime::GetCurrentTime();
  return FormatText(u"%s %04d-%02d-%02d %02d-%02d-%02d.%s", strBaseName, now.GetYear(), now.GetMonth(), now.GetDay(),
                    now.GetHour(), now.GetMinute(), now.GetSecond(), strExtension);
}

void CLogFile::Open(BOOL bConsole, BOOL bLogfile, BOOL bAppend, const CString& strFixedName, const CString& strBaseName,
                    const CString& strExtension) {
  CString strFolder = bLogfile ? ChooseFolder() : CString();
  if (OpenInFolder(strFolder, bConsole, bLogfile, bAppend, strFixedName, strBaseName, strExtension)) {
    PublishLogfilePath(m_strPath);
  }
}

BOOL CLogFile::OpenInFolder(const CString& strFolder, BOOL bConsole, BOOL bLogfile, BOOL bAppend,
                            const CString& strFixedName, const CString& strBaseName, const CString& strExtension) {
  CSingleLock line(&LineLock(), true);
  m_bConsole = bConsole ? 1 : 0;
  m_bLogfile = bLogfile ? 1 : 0;
  m_bAppend = bAppend ? 1 : 0;
  m_file.Close();
  if (!m_bLogfile) return FALSE;

  // A folder others could plant a file in is not used: the log falls back
  // to the console, as for a file that cannot be opened, and says why there.
  const CString strUnsafe = UnsafeLogFolderReason(strFolder);
  if (!strUnsafe.IsEmpty()) {
    m_bConsole = 1;
    m_bLogfile = 0;
    PutConsoleLine(ToUtf8(FormatText(u"Error .: The log folder %s is not used: %s. The log goes to the console only.",
                                     strFolder, strUnsafe)));
    return FALSE;
  }
  CString strPath = strFolder;
  if (!strPath.IsEmpty() && strPath[strPath.GetLength() - 1] != kPathSeparator) strPath += kPathSeparator;
  strPath += MakeFileName(bAppend, strFixedName, strBaseName, strExtension);
  // Appending; a link at the name is not followed (platform/AppendFile.h).
  CString strError;
  if (!m_file.Open(strPath, strError)) {
    m_bConsole = 1;
    m_bLogfile = 0;
    return FALSE;
  }
  m_strPath = strPath;
  return TRUE;
}

void CLogFile::Close() {
  CSingleLock line(&LineLock(), true);
  m_file.Close();
}

// ---------------------------------------------------------------------------
// Lines

void CLogFile::AppendFileLine(std::string& bytes, const CString& strLine) {
  bytes += ToUtf8(strLine);
  bytes += "\r\n";
}

void CLogFile::PutFileBytes(const std::string& bytes) {
  // A rotation renames the file; the next line starts the new one, without
  // a signal. Should the new one not open, the old file keeps the lines.
  if (m_file.IsReplaced()) {
    CString strError;
    m_file.Reopen(strError);
  }
  // The result is not examined: a failing disk loses lines silently.
  (void)m_file.Append(bytes);
}

void CLogFile::WriteV(LPCTSTR pszFormat, const CFormatArg* pArgs, size_t nArgs) {
  WriteText(FormatLine(pszFormat, pArgs, nArgs, kMaxLineChars));
}

void CLogFile::WriteText(const CString& strLine) {
  CSingleLock line(&LineLock(), true);
  if (m_bConsole) {
    if (m_bBuffered)
      PutConsoleLine(ToUtf8(FormatText(u"%04d> %s", m_nBlock, strLine)));
    else
      PutConsoleLine(ToUtf8(strLine));
  }
  if (m_bCapture) {
    AppendGrowing(m_arrSummary, strLine);
    AppendGrowing(m_arrDetail, strLine);
  } else if (m_bBuffered) {
    m_arrBuffer.push_back(strLine);
  } else if (m_bLogfile && m_file.IsOpen()) {
    std::string bytes;
    AppendFileLine(bytes, strLine);
    PutFileBytes(bytes);
  }
}

void CLogFile::WriteDetailV(LPCTSTR pszFormat, const CFormatArg* pArgs, size_t nArgs) {
  // Detail lines reach the file only through a capture; outside one they are
  // dropped at once instead of collecting without bound.
  if (!m_bCapture) return;
  WriteDetailText(FormatLine(pszFormat, pArgs, nArgs, kMaxLineChars));
}

void CLogFile::WriteDetailText(const CString& strLine) {
  CSingleLock line(&LineLock(), true);
  if (m_bCapture) AppendGrowing(m_arrDetail, strLine);
}

void CLogFile::TraceV(int nLevel, LPCTSTR pszFormat, const CFormatArg* pArgs, size_t nArgs) {
  if (nLevel > m_nTraceLevel) return;
  CSingleLock trace(&TraceLock(), true);
  CString strText = FormatLine(pszFormat, pArgs, nArgs, kMaxLineChars);
  Write(u"TRACE (%d) : %s", nLevel, strText);
}

void CLogFile::WriteSocketErrorV(int nCode, LPCTSTR pszFormat, const CFormatArg* pArgs, size_t nArgs) {
  CString strMessage = FormatLine(pszFormat, pArgs, nArgs, kMaxSocketMessageChars);
  CString strText;
  GetSocketErrorText(nCode, strText);
  Write(u"WSAError : %s", strMessage);
  Write(u"WSAError : Error code = %d", nCode);
  Write(u"WSAError : Error text = %s", strText);
}

void CLogFile::WriteBlock(int nBlock, const CStringArray& arrLines) {
  CSingleLock block(&BlockLock(), true);
  CSingleLock line(&LineLock(), true);
  if (!m_bLogfile || !m_file.IsOpen()) return;
  // The whole block in one write.
  std::string bytes;
  for (const CString& s : arrLines) {
    CString strLine;
    const CFormatArg a[] = {CFormatArg(nBlock), CFormatArg(s)};
    strLine.AppendFormatV(u"[%04d] %s", a, 2, kMaxLineChars);
    AppendFileLine(bytes, strLine);
  }
  PutFileBytes(bytes);
}

void CLogFile::PassBlockTo(CLogFile& target) {
  target.WriteBlock(m_nBlock, m_arrBuffer);
  m_arrBuffer.clear();
}

// ---------------------------------------------------------------------------
// Lists and errors

void CLogFile::WriteList(const CString& strTitle, const CStringArray& arrLines) {
  Write(u"%s", strTitle);
  for (const CString& s : arrLines) Write(u"  %s", s);
}

void CLogFile::WriteDetailList(const CString& strTitle, const CStringArray& arrLines) {
  if (!m_bCapture) return;
  WriteDetail(u"%s", strTitle);
  for (const CString& s : arrLines) WriteDetail(u"  %s", s);
}

void CLogFile::WriteLines(const CStringArray& arrLines) {
  for (const CString& s : arrLines) Write(u"%s", s);
}

int CLogFile::WriteErrors(const CString& strTitle, const CStringArray& arrLines) {
  if (IsVerboseOnErrorSet()) m_bVerbose = 1;
  Write(u"Error .: %s", strTitle);
  for (const CString& s : arrLines) Write(u"Error .: %s", s);
  return static_cast<int>(arrLines.size());
}

int CLogFile::WriteError(const CString& strTitle) { return WriteErrors(strTitle, CStringArray()); }

int CLogFile::WriteError(const CString& strTitle, const CString& strLine) {
  return WriteErrors(strTitle, CStringArray{strLine});
}

void CLogFile::SetVerbose(BOOL bVerbose) {
  if (!bVerbose || IsVerboseOnErrorSet()) m_bVerbose = bVerbose ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Captures and private objects

void CLogFile::StartCapture(BOOL bVerbose) {
  CSingleLock line(&LineLock(), true);
  m_bCapture = 1;
  m_bVerbose = bVerbose ? 1 : 0;
  m_arrSummary.clear();
  m_arrDetail.clear();
  m_arrSummary.reserve(1000);
  m_arrDetail.reserve(1000);
}

void CLogFile::EndCapture() {
  CStringArray arrKept;
  {
    CSingleLock line(&LineLock(), true);
    arrKept.swap(m_bVerbose ? m_arrDetail : m_arrSummary);
    m_bCapture = 0;
    m_bVerbose = 0;
    CStringArray().swap(m_arrSummary);
    CStringArray().swap(m_arrDetail);
  }
  for (const CString& s : arrKept) Write(u"%s", s);
}

void CLogFile::CopySettings(const CLogFile& other) {
  m_bAppend = other.m_bAppend;
  m_bConsole = other.m_bConsole;
  m_bLogfile = other.m_bLogfile;
  m_bBuffered = other.m_bBuffered;
  m_nBlock = other.m_nBlock;
  m_nTraceLevel = other.m_nTraceLevel;
  m_strPath = other.m_strPath;
  m_bCapture = other.m_bCapture;
  m_bVerbose = other.m_bVerbose.load(std::memory_order_relaxed);
}

void CLogFile::MakePrivate(int nBlock) {
  m_bLogfile = 0;
  m_bBuffered = 1;
  m_nBlock = nBlock;
}

void CLogFile::DumpScript(const CString& strActivity, const CString& strItem, const CStringArray& arrLines) {
  if (!m_bCapture) return;
  WriteDetailList(FormatText(u"%s >> %s - %s", u"{BOF}", strActivity, strItem), arrLines);
  WriteDetail(u"{EOF}");
}

void CLogFile::DumpResult(const CString& strActivity, const CString& strItem, const CStringArray& arrLines) {
  if (!m_bCapture) return;
  WriteDetailList(FormatText(u"%s << %s - %s", u"{BOF}", strActivity, strItem), arrLines);
  WriteDetail(u"{EOF}");
}
