// CConfigFile: the start-up options, read once at start-up from the
// configuration file beside the executable (credflow-controller.cfg) and read
// by other parts afterwards, never changed again.
//
// Format: 8-bit text read line by line, a line being at most 511 characters
// (a longer physical line counts as several). A line starting with "!" or "#"
// is a comment. Otherwise its first two words are an option word (any case)
// and its value; the rest is ignored, as are unknown words, lines of fewer
// than two words and malformed values. The last occurrence of a word wins.
//   append, console, logfile: "1"/"true" set, "0"/"false" clear (any case);
//                             any other value leaves the flag as it is
//   debug, port, timeout:     leading decimal digits with optional sign; a
//                             value without them gives 0
// A value of a known word that is not of its form (a flag other than the
// four, a number with other characters, a port outside 0..65535) is kept
// in m_astrProblems with its line's number: the controller does not start
// on such a file (service/ControllerMain.cpp).
#pragma once

#include <string>
#include <string_view>

#include "platform/CString.h"

class CConfigFile {
 public:
  // Stores the six defaults, then reads the configuration file of the
  // running executable. Returns 1 when the file was read, 0 when it is
  // missing or does not open (the defaults then stand).
  int ReadFile(int bAppend, int bConsole, int nDebug, int bLogfile, int nPort, int nTimeout);
  // The same for the executable at strModulePath.
  int ReadFileFor(const CString& strModulePath, int bAppend, int bConsole, int nDebug, int bLogfile, int nPort,
                  int nTimeout);
  // Six trace lines (level 9) with the options, each starting with strPrefix,
  // then an empty trace line.
  void DumpOptions(const CString& strPrefix) const;

  // The configuration path of an executable: its path with the file name's
  // extension replaced by ".cfg", or ".cfg" appended when the file name has
  // no extension (a "." in a folder name does not count).
  static CString GetConfigPath(const CString& strModulePath);

  // The longest line one read returns, in characters.
  static constexpr int kMaxLineChars = 511;

  int m_bAppend = 0;
  int m_bConsole = 0;
  int m_nDebug = 0;
  int m_bLogfile = 0;
  int m_nPort = 0;
  int m_nTimeout = 0;
  // "line N: ..." for each malformed value of the last read.
  CStringArray m_astrProblems;

  // Applies the lines of a configuration text (the file's bytes) to the
  // fields; ReadFileFor does this with the file's content.
  void ApplyText(std::string_view bytes);

 private:
  // Cuts lines as one read of at most kMaxLineChars characters returns them;
  // an unfinished line stays in strPending for the next piece.
  void ApplyPiece(std::string& strPending, std::string_view piece);
  void ApplyLine(const std::string& line);
  // Counts the lines of the text being read, for the problems.
  int m_nLine = 0;
  bool m_bLineStart = true;
};

// The process-wide start-up options.
CConfigFile& GetConfigFile();
