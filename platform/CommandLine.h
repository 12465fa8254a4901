// Command lines as the command interpreter reads them (credflow-cmd and the
// batch files the script runner writes).
//
// A line is split into words at blanks and tabs outside double quotes; the
// quotes group a word and are not part of it, so "/tmp/a b/x.pl" is one word.
// Outside quotes a "^" makes the next character an ordinary one, and these
// redirections are recognised, each followed by its target word:
//   ">" and "1>"   standard output into a file (">>", "1>>": appended)
//   "2>"           standard error into a file ("2>>": appended)
//   "2>&1", "1>&2" one stream into where the other goes
// A handle digit counts only at the start of a word ("a1>x" is the word "a1"
// and a redirection). "<", "|" and "&" outside quotes are not supported by
// this interpreter and make the line a syntax error, so that a line never
// does something other than what it says.
#pragma once

#include <vector>

#include "platform/CString.h"

struct CRedirection {
  int nStream = 1;     // 1 standard output, 2 standard error
  CString strTarget;   // the file, quotes removed; empty for a copy
  int nDuplicate = 0;  // 1 or 2 for "&1" / "&2"
  bool bAppend = false;
};

struct CCommandLine {
  CStringArray astrWords;                   // the words, redirections left out, quotes removed
  CString strText;                          // the line without its redirections, quotes kept ("ECHO")
  std::vector<CRedirection> aRedirections;  // in the order written
};

// Parses one line. Returns FALSE for a syntax error (a redirection without a
// target, an unsupported operator); cmd is then partly filled.
BOOL ParseCommandLine(const CString& strLine, CCommandLine& cmd);

// A word as it must stand on a command line: in double quotes when it holds
// a blank, a tab or a character the interpreter would otherwise act on, as it
// stands otherwise. A word holding a double quote cannot be carried at all
// and is returned as it stands; CanQuoteForCommandLine tells.
CString QuoteForCommandLine(const CString& strWord);
bool CanQuoteForCommandLine(const CString& strWord);
