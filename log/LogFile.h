// CLogFile: the controller's log.
//
// One process-wide object, the main log (GetMainLog), owns the log file and
// the console echo. Work that runs on its own thread (a client connection, a
// retry pass) uses a private CLogFile that buffers its lines and hands them
// to the main log as one numbered block (WriteBlock), so that the lines of
// concurrent connections never interleave in the file. A private object can
// also capture a summary and a detailed version of its lines at the same time
// and choose between them at the end (StartCapture/EndCapture).
//
// Formats: every formatting operation takes a printf-style format and
// type-checked arguments (platform/CString.h). A text from outside the
// program (script output, packet fields, registry or agent texts) is always
// an argument of a "%s" format, never the format itself; the list operations
// write their titles and lines that way.
//
// Lines: a formatted line is cut at kMaxLineChars characters (socket error
// messages at kMaxSocketMessageChars). The file is written in UTF-8, each line
// ended by CR LF and flushed at once; the console gets UTF-8 lines ended by LF
// until a write to it fails, after which the echo stays off.
//
// Secrets and control characters: the texts among a line's arguments come
// from anywhere and are written visibly: a line end at a text's end is
// dropped, a tab stays, every other control character becomes "\xHH"
// (U+2028 and U+2029 "\uHHHH"), so that no text can end a line, start one or
// send the console a command; only the format, the program's own, may break
// a line. Then every line that enters an object (Write, WriteDetail and
// everything built on them) is masked with the object's mask list (AddMasks,
// support/Masking.h), before the console echo and before the line is kept:
// a connection's lines reach the console and the file masked with the list
// in force when they were written. A connection log gets its list when the
// request's password is known; scripts add what they declare secret.
//
// Threads: Write, WriteDetail, Trace and WriteBlock may be called on any
// object from any thread; they serialise on three process-wide locks (block
// lock before line lock, trace lock before line lock, never block and trace
// together; a private object takes the line lock only to echo a line on the
// console). A private object belongs to the one thread that uses it: its
// settings, capture and buffer are that thread's. The main log's settings are
// made at start-up, before other threads run, and not changed afterwards,
// except for the verbose flag that WriteErrors sets from any thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/AppendFile.h"
#include "platform/CString.h"
#include "platform/SocketError.h"

class CLogFile {
 public:
  static constexpr size_t kMaxLineChars = 65536;
  static constexpr size_t kMaxSocketMessageChars = 4096;

  // Every flag and number 0, no file, empty path and lists.
  CLogFile();
  // Closes the file if this object has one (only the main log ever has).
  ~CLogFile();
  CLogFile(const CLogFile&) = delete;
  CLogFile& operator=(const CLogFile&) = delete;

  // Sets the console, log-file and append flags and closes any open file.
  // With bLogfile set, opens the log file for appending in the log folder
  // (ChooseFolder): strFixedName in append mode, else "<strBaseName>
  // YYYY-MM-DD HH-MM-SS.<strExtension>" with the local time of opening. When
  // the file cannot be opened, the log falls back to the console (console on,
  // log file off) without a message. On success the file's path is published
  // in the product registry key as "Common-Logfile".
  void Open(BOOL bConsole, BOOL bLogfile, BOOL bAppend, const CString& strFixedName, const CString& strBaseName,
            const CString& strExtension);
  // Open in a given folder (ending in "/" or not), without publishing the
  // path. Returns TRUE when a file is open afterwards.
  BOOL OpenInFolder(const CString& strFolder, BOOL bConsole, BOOL bLogfile, BOOL bAppend, const CString& strFixedName,
                    const CString& strBaseName, const CString& strExtension);
  // Closes the file, if one is open.
  void Close();
  // The folder the log file goes into, ending in "/": the "Settings
  // LogfileFolder" setting when it names a folder the process may read and
  // write, else the executable's folder.
  static CString ChooseFolder();
  // The file name Open would use for these arguments at the current time.
  static CString MakeFileName(BOOL bAppend, const CString& strFixedName, const CString& strBaseName,
                              const CString& strExtension);

  // One line: echoed to the console when the console flag is set ("%04d> "
  // and the block number first on a buffered object), then appended to both
  // capture lists while capturing, else to the buffer on a buffered object,
  // else written to the file when one is open.
  template <typename... Args>
  void Write(LPCTSTR pszFormat, const Args&... args) {
    const CFormatArg a[] = {CFormatArg(args)..., CFormatArg(0)};
    WriteV(pszFormat, a, sizeof...(Args));
  }
  // One line for the detail list only: kept while capturing, dropped at once
  // otherwise (no echo, no file).
  template <typename... Args>
  void WriteDetail(LPCTSTR pszFormat, const Args&... args) {
    const CFormatArg a[] = {CFormatArg(args)..., CFormatArg(0)};
    WriteDetailV(pszFormat, a, sizeof...(Args));
  }
  // Write of "TRACE (<level>) : <text>" when nLevel is not above the trace
  // level; nothing otherwise.
  template <typename... Args>
  void Trace(int nLevel, LPCTSTR pszFormat, const Args&... args) {
    if (nLevel > m_nTraceLevel) return;
    const CFormatArg a[] = {CFormatArg(args)..., CFormatArg(0)};
    TraceV(nLevel, pszFormat, a, sizeof...(Args));
  }
  // Three lines about the calling thread's last socket error (read before
  // anything else): "WSAError : <message>", "WSAError : Error code = <code>",
  // "WSAError : Error text = <text of the socket error table>".
  template <typename... Args>
  void WriteSocketError(LPCTSTR pszFormat, const Args&... args) {
    const int nCode = WSAGetLastError();
    const CFormatArg a[] = {CFormatArg(args)..., CFormatArg(0)};
    WriteSocketErrorV(nCode, pszFormat, a, sizeof...(Args));
  }

  // Writes arrLines to the file as "[%04d] <line>" with nBlock, all together
  // (block lock), then flushes. Not echoed: the lines were echoed when they
  // were written. Called on the main log with a private object's block.
  void WriteBlock(int nBlock, const CStringArray& arrLines);
  // Hands this private object's buffer to pTarget (the main log) as one block
  // and empties the buffer.
  void PassBlockTo(CLogFile& target);

  // Write of the title, then of each line as "  <line>".
  void WriteList(const CString& strTitle, const CStringArray& arrLines);
  // The same through WriteDetail.
  void WriteDetailList(const CString& strTitle, const CStringArray& arrLines);
  // Write of each line as it stands.
  void WriteLines(const CStringArray& arrLines);
  // Sets the verbose flag when the verbose-on-error setting is on, then
  // writes "Error .: <title>" and "Error .: <line>" for each line. Returns the
  // number of lines in the list.
  int WriteErrors(const CString& strTitle, const CStringArray& arrLines);
  int WriteError(const CString& strTitle);
  int WriteError(const CString& strTitle, const CString& strLine);
  // bVerbose 0 always clears the verbose flag; 1 sets it only when the
  // verbose-on-error setting is on.
  void SetVerbose(BOOL bVerbose);

  // Starts capturing: both capture lists emptied, verbose flag bVerbose.
  void StartCapture(BOOL bVerbose);
  // Ends the capture: the detail list when verbose, else the summary list,
  // goes through Write line by line; both lists are emptied and the capture
  // and verbose flags cleared.
  void EndCapture();
  // Copies append, console, log-file, buffered, block number, trace level,
  // path, capture and verbose values of another object (not its file).
  void CopySettings(const CLogFile& other);
  // Makes this object a private one for block nBlock: log file off,
  // buffered on.
  void MakePrivate(int nBlock);
  // Adds to the mask list the texts it does not hold yet; every line written
  // from then on is masked with the list.
  void AddMasks(const CStringArray& astrMasks);
  const CStringArray& GetMasks() const { return m_astrMasks; }

  // What is handed over for execution: the detail list titled
  // "{BOF} >> <activity> - <item>", then "{EOF}".
  void DumpScript(const CString& strActivity, const CString& strItem, const CStringArray& arrLines);
  // What came back: the same titled "{BOF} << <activity> - <item>".
  void DumpResult(const CString& strActivity, const CString& strItem, const CStringArray& arrLines);

  void SetTraceLevel(int nLevel) { m_nTraceLevel = nLevel; }
  int GetTraceLevel() const { return m_nTraceLevel; }
  void SetConsole(BOOL b) { m_bConsole = b ? 1 : 0; }
  void SetLogfile(BOOL b) { m_bLogfile = b ? 1 : 0; }
  void SetBuffered(BOOL b) { m_bBuffered = b ? 1 : 0; }
  void SetBlock(int nBlock) { m_nBlock = nBlock; }
  BOOL IsConsole() const { return m_bConsole; }
  BOOL IsLogfile() const { return m_bLogfile; }
  BOOL IsAppend() const { return m_bAppend; }
  BOOL IsBuffered() const { return m_bBuffered; }
  BOOL IsCapturing() const { return m_bCapture; }
  BOOL IsVerbose() const { return m_bVerbose.load(std::memory_order_relaxed); }
  BOOL IsOpen() const { return m_file.IsOpen(); }
  int GetBlock() const { return m_nBlock; }
  const CString& GetPath() const { return m_strPath; }
  // The buffered lines awaiting WriteBlock; the owner empties it afterwards.
  CStringArray& GetBuffer() { return m_arrBuffer; }
  const CStringArray& GetSummary() const { return m_arrSummary; }
  // A copy of the summary list taken under the line lock, for a reader on
  // another thread than the writers'.
  CStringArray CopySummary() const;
  const CStringArray& GetDetail() const { return m_arrDetail; }

  // Non-template cores of the operations above (nArgs arguments at pArgs).
  void WriteV(LPCTSTR pszFormat, const CFormatArg* pArgs, size_t nArgs);
  void WriteDetailV(LPCTSTR pszFormat, const CFormatArg* pArgs, size_t nArgs);
  void TraceV(int nLevel, LPCTSTR pszFormat, const CFormatArg* pArgs, size_t nArgs);
  void WriteSocketErrorV(int nCode, LPCTSTR pszFormat, const CFormatArg* pArgs, size_t nArgs);

 private:
  // The line as it may be shown: masked with the list (its arguments were
  // made visible when it was formatted).
  CString PrepareLine(CString strLine) const;
  void WriteText(CString strLine);
  // The console line of WriteText. The first write that fails (the reader
  // of the output has gone) turns the echo off for every object and says so
  // once in the main log's file. Called under the line lock.
  void EchoToConsole(const CString& strLine);
  // WriteText of a line that is already prepared; bEcho false when the
  // console has shown it already.
  void WritePrepared(const CString& strLine, bool bEcho = true);
  void WriteDetailText(const CString& strLine);
  static void AppendFileLine(std::string& bytes, const CString& strLine);
  // Appends to the file; a file the path no longer names (a rotation moved
  // it away) is followed by a new one at the path first.
  void PutFileBytes(const std::string& bytes);

  BOOL m_bCapture = 0;
  // Atomic: WriteErrors sets it on the main log from any connection thread
  // while others copy the main log's settings.
  std::atomic<BOOL> m_bVerbose{0};
  BOOL m_bConsole = 0;
  BOOL m_bLogfile = 0;
  BOOL m_bAppend = 0;
  CAppendFile m_file;
  int m_nTraceLevel = 0;
  CString m_strPath;
  BOOL m_bBuffered = 0;
  int m_nBlock = 0;
  CStringArray m_arrBuffer;
  CStringArray m_arrSummary;
  CStringArray m_arrDetail;
  // For each line of m_arrDetail, whether it was echoed when written.
  std::vector<bool> m_abDetailEchoed;
  CStringArray m_astrMasks;
};

// The local time now in the one format of the log's own time stamps
// ("03-January-2027 07:20:01", as the connection blocks' "Time ..:" lines).
CString LogTimeNow();

// The main log: made on first use (before the entry runs) and kept until the
// process ends, which closes its file.
CLogFile& GetMainLog();
