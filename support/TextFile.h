// CTextFile: a whole text file read into a list of lines, or a list of lines
// written as a text file.
//
// Files on disk are ANSI (Windows-1252) text; in memory every line is a
// CString. Reading shares the file with every other reader and writer and
// waits up to about ten seconds (100 attempts, 100 ms apart) while another
// process holds it exclusively. Writing creates the file mode 0600, or
// truncates it, and holds it exclusively until the write ends.
//
// Line ends on reading: a CR ends a line, a CR LF pair ends one line, and a
// lone LF ends a line too (files saved with Unix line ends read line by line).
// A last line without an end is kept; nothing follows a final line end.
// Writing puts CR LF between lines and none after the last.
//
// Failures never throw: each is written to the main log as an error with a
// title and one line, m_bOK is 0 afterwards and m_strError holds the
// description. A read that had to wait leaves the wait notice in m_strError
// with m_bOK 1.
//
// Threads: an object is used by one thread for one operation; distinct
// objects may work at the same time (buffers are per call). No file is held
// open between operations.
#pragma once

#include "platform/CString.h"

class CTextFile {
 public:
  static constexpr unsigned kReadChunk = 1048576;
  static constexpr unsigned kWriteBuffer = 131072;
  static constexpr unsigned kFlushAt = 65536;
  static constexpr unsigned kMaxLineBytes = 65536;
  static constexpr int kOpenAttempts = 100;
  static constexpr unsigned kLockWaitMs = 100;
  static constexpr size_t kGrowthStep = 25000;

  explicit CTextFile(const CString& strPath);
  virtual ~CTextFile();

  // Empties arrLines and fills it with the file's lines. The lines read
  // before a read error stay in the list.
  void ReadLines(CStringArray& arrLines);
  // Writes the lines; a line whose ANSI form is longer than kMaxLineBytes is
  // written as an empty line. Characters the code page cannot hold become
  // "?".
  void WriteLines(const CStringArray& arrLines);

  BOOL m_bOK = 0;
  CString m_strError;
  CString m_strPath;
};
