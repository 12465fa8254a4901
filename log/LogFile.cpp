#include "log/LogFile.h"

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/Module.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "support/ControllerSettings.h"
#include "support/Masking.h"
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

bool IsControlCharacter(char16_t c) {
  return (c < 0x20 && c != u'\t') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

bool HoldsControlCharacter(std::u16string_view s) {
  for (char16_t c : s) {
    if (IsControlCharacter(c)) return true;
  }
  return false;
}

// A text from outside as a line may show it: a line end at its end (system
// error texts carry CR LF) is dropped, and every other control character but
// the tab is written as "\xHH" or "\uHHHH", so that no such text can end a
// line, start one or send the console a command.
CString VisibleText(std::u16string_view s) {
  if (!s.empty() && s.back() == u'\n') s.remove_suffix(1);
  if (!s.empty() && s.back() == u'\r') s.remove_suffix(1);
  std::u16string out;
  out.reserve(s.size() + 16);
  for (char16_t c : s) {
    if (!IsControlCharacter(c)) {
      out.push_back(c);
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, c <= 0xFF ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(c));
    for (const char* p = buf; *p; ++p) out.push_back(static_cast<char16_t>(*p));
  }
  return CString(std::move(out));
}

// Formats a line. The format is the program's own and may break the line on
// purpose; the texts among the arguments come from anywhere and are made
// visible first.
CString FormatLine(LPCTSTR pszFormat, const CFormatArg* pArgs, size_t nArgs, size_t nMax) {
  std::vector<CFormatArg> args;
  std::vector<CString> texts;
  for (size_t i = 0; i < nArgs; ++i) {
    const CFormatArg& a = pArgs[i];
    CString strText;
    if (a.m_kind == CFormatArg::Kind::kWide) {
      std::u16string_view v(a.m_w, a.m_wlen);
      if (!HoldsControlCharacter(v)) continue;
      strText = VisibleText(v);
    } else if (a.m_kind == CFormatArg::Kind::kNarrow) {
      std::string_view v(a.m_n, a.m_nlen);
      bool bPlain = true;
      for (unsigned char c : v) bPlain = bPlain && ((c >= 0x20 && c < 0x7F) || c == '\t');
      if (bPlain) continue;
      const CString strWide = FromAnsi(v);
      if (!HoldsControlCharacter(strWide.Str())) continue;
      strText = VisibleText(strWide.Str());
    } else {
      continue;
    }
    if (args.empty()) {
      args.assign(pArgs, pArgs + nArgs);
      texts.reserve(nArgs);
    }
    texts.push_back(std::move(strText));
    args[i] = CFormatArg(texts.back());
  }
  CString s;
  s.AppendFormatV(pszFormat, args.empty() ? pArgs : args.data(), nArgs, nMax);
  return s;
}

void AppendGrowing(CStringArray& arr, const CString& s) {
  // The capture lists double when full: a block of n lines costs time in
  // proportion to n, however long it is.
  if (arr.size() == arr.capacity()) arr.reserve(std::max<size_t>(1000, 2 * arr.capacity()));
  arr.push_back(s);
}

// Set once a console write failed (the reader of a pipe went away, the
// terminal was closed): no object echoes to the console from then on.
std::atomic<bool> g_bConsoleLost{false};

// Writes one line to the console; false when the write failed.
bool PutConsoleLine(const std::string& utf8) {
  const bool bWritten = std::fwrite(utf8.data(), 1, utf8.size(), stdout) == utf8.size() &&
                        std::fputc('\n', stdout) != EOF;
  return std::fflush(stdout) == 0 && bWritten;
}

}  // namespace

CLogFile::CLogFile() = default;
CLogFile::~CLogFile() {
  for (CString& s : m_astrMasks) s.Wipe();
}

CString LogTimeNow() { return CTime::GetCurrentTime().Format(u"%d-%B-%Y %H:%M:%S"); }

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
    Write(u"Error .: The log folder %s is not used: %s. The log goes to the console only.", strFolder, strUnsafe);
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

void CLogFile::EchoToConsole(const CString& strLine) {
  if (g_bConsoleLost.load()) return;
  const bool bWritten = PutConsoleLine(ToUtf8(m_bBuffered ? FormatText(u"%04d> %s", m_nBlock, strLine) : strLine));
  if (bWritten) return;
  const DWORD dwError = ErrnoToWin32(errno);
  g_bConsoleLost = true;
  // Whatever follows stays in the file; the console is not tried again.
  CString strText;
  FormatSystemMessage(dwError, strText);
  strText.TrimRight();
  CLogFile& main = GetMainLog();
  if (main.m_bLogfile && main.m_file.IsOpen()) {
    std::string bytes;
    AppendFileLine(bytes, FormatText(u"Warn ..: The console cannot be written (%u: %s); the console echo is off",
                                     dwError, strText));
    main.PutFileBytes(bytes);
  }
}

CString CLogFile::PrepareLine(CString strLine) const {
  MaskText(strLine, m_astrMasks);
  return strLine;
}

void CLogFile::WriteText(CString strLine) { WritePrepared(PrepareLine(std::move(strLine))); }

void CLogFile::WritePrepared(const CString& strLine, bool bEcho) {
  // The line lock guards what the objects share, the console and the file.
  // A private object without the console only fills its own lists, which
  // belong to its thread: every connection writes its lines that way, and
  // none of them waits for another's.
  CSingleLock line(&LineLock(), !m_bBuffered || m_bConsole);
  if (m_bConsole && bEcho) EchoToConsole(strLine);
  if (m_bCapture) {
    AppendGrowing(m_arrSummary, strLine);
    AppendGrowing(m_arrDetail, strLine);
    // The detail list's lines that the console has shown already.
    m_abDetailEchoed.resize(m_arrDetail.size() - 1, false);
    m_abDetailEchoed.push_back(m_bConsole && bEcho);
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
  WriteDetailText(PrepareLine(FormatLine(pszFormat, pArgs, nArgs, kMaxLineChars)));
}

void CLogFile::WriteDetailText(const CString& strLine) {
  CSingleLock line(&LineLock(), !m_bBuffered);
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
  // Every connection ends with a block: the lines are formatted before the
  // locks are taken, so that the locks are held only for the one write.
  if (arrLines.empty()) return;
  std::string bytes;
  for (const CString& s : arrLines) {
    CString strLine;
    // The lines were masked and made visible when they were written.
    const CFormatArg a[] = {CFormatArg(nBlock), CFormatArg(s)};
    strLine.AppendFormatV(u"[%04d] %s", a, 2, kMaxLineChars);
    AppendFileLine(bytes, strLine);
  }
  CSingleLock block(&BlockLock(), true);
  CSingleLock line(&LineLock(), true);
  if (!m_bLogfile || !m_file.IsOpen()) return;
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

CStringArray CLogFile::CopySummary() const {
  CSingleLock line(&LineLock(), TRUE);
  return m_arrSummary;
}

void CLogFile::StartCapture(BOOL bVerbose) {
  CSingleLock line(&LineLock(), !m_bBuffered);
  m_bCapture = 1;
  m_bVerbose = bVerbose ? 1 : 0;
  m_arrSummary.clear();
  m_arrDetail.clear();
  m_abDetailEchoed.clear();
  m_arrSummary.reserve(1000);
  m_arrDetail.reserve(1000);
}

void CLogFile::EndCapture() {
  CStringArray arrKept;
  std::vector<bool> abEchoed;
  {
    CSingleLock line(&LineLock(), !m_bBuffered);
    const bool bDetail = m_bVerbose;
    arrKept.swap(bDetail ? m_arrDetail : m_arrSummary);
    // Every summary line was shown as it was written; of the detail, only
    // the lines that were not written through WriteDetail.
    if (bDetail) abEchoed.swap(m_abDetailEchoed);
    else abEchoed.assign(arrKept.size(), m_bConsole != 0);
    m_bCapture = 0;
    m_bVerbose = 0;
    CStringArray().swap(m_arrSummary);
    CStringArray().swap(m_arrDetail);
    std::vector<bool>().swap(m_abDetailEchoed);
  }
  abEchoed.resize(arrKept.size(), false);
  // The kept lines were masked and made visible when they were written; the
  // console shows each once.
  for (size_t i = 0; i < arrKept.size(); ++i) WritePrepared(arrKept[i], !abEchoed[i]);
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
  ::AddMasks(m_astrMasks, other.m_astrMasks);
}

void CLogFile::MakePrivate(int nBlock) {
  m_bLogfile = 0;
  m_bBuffered = 1;
  m_nBlock = nBlock;
}

void CLogFile::AddMasks(const CStringArray& astrMasks) {
  // A secret with a control character stands in the lines in its visible
  // form: that form is hidden as well.
  for (const CString& s : astrMasks) {
    CString strVisible = VisibleText(s.Str());
    ::AddMasks(m_astrMasks, strVisible == s ? CStringArray{s} : CStringArray{s, strVisible});
    strVisible.Wipe();
  }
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
