// The marker language of script output, and the masking of dumps.
//
// A line that begins with "{{" is addressed to the controller; every other
// line is plain output. Markers compare case-sensitively on the line's first
// characters, the trailing blank included:
//   "{{OK " success  "Ok ....: "      "{{SI " information  "Info ..: "
//   "{{SW " warning  "Warn ..: "      "{{SE " error        "Error .: "
//   "{{** " a text to hide (joins the mask list, never shown)
//   "{{++ " / "{{--" start / end of an agent definition (main analysis)
// A message's text is the rest of the line after the five characters, as
// printed. A line beginning "@{{" reads, for the messages and for the
// rejection of a new password, as the same line without its "@".
//
// Threads: the functions work only on what they are given and write through
// the log given; any number of threads may use them at once.
#pragma once

#include "platform/CString.h"

class CLogFile;

enum class EScriptMarker { kNone, kOk, kInfo, kWarning, kError, kSecret, kAgentStart, kAgentEnd, kOther };

// The marker a line begins with and, for the five-character markers, the
// text after it. With bDropAt a leading "@" before "{{" is dropped first.
EScriptMarker ClassifyScriptLine(const CString& strLine, BOOL bDropAt, CString* pstrText = nullptr);

// Writes the messages among the lines ("{{OK ", "{{SI ", "{{SW ", "{{SE ")
// to the log in their order, with their labels, after strTitle when that is
// not empty; nothing at all when there is no message. Returns TRUE when a
// warning or an error was seen, and then marks the log for full output on
// error (CLogFile::SetVerbose).
BOOL ShowScriptMessages(CLogFile& log, const CString& strTitle, const CStringArray& arrLines);

// Masks lines in place before they are dumped: a line beginning "{{** "
// becomes "{{** ########"; every other line is masked with the list as
// MaskText does (support/Masking.h): every occurrence, quoted or not.
void MaskLines(CStringArray& arrLines, const CStringArray& arrMasks);
