// The command interpreter of credflow-cmd: runs one command line or the lines
// of a batch file as the Windows command interpreter does for the batch files
// of the script runner.
//
// Commands: ECHO (text, ON, OFF, "ECHO." for an empty line), CD/CHDIR (show
// or change the current folder), SET (NAME=value sets, NAME= removes, NAME or
// nothing shows), REM and "::" (comments), EXIT [/B] [code], and any other
// word as a program found through PATH. Every command may carry the
// redirections of platform/CommandLine.h; they are set up before the command
// runs, so a complaint about the command lands where its errors are sent. A
// leading "@" keeps one line from being echoed. There is no variable
// expansion, no piping and no chaining of commands.
//
// Output is ANSI text with CR LF line ends, as the script runner reads it.
//
// The last program of a batch runs in the interpreter's place where nothing
// after it could show the difference (as a shell runs the last command of
// "sh -c"): a script run then starts one process, not two.
#pragma once

#include "platform/CString.h"

class CInterpreter {
 public:
  // Runs one command line (the argument of "/C"). A first word naming a
  // ".bat" or ".cmd" file runs that file's lines. Returns the exit code: the
  // code of the last command that set one (9009 for an unknown program).
  int RunCommandLine(const CString& strLine);

 private:
  int RunBatch(const CString& strPath);
  // Runs one line; returns false when the batch is to stop (EXIT).
  bool RunLine(const CString& strLine, bool bInBatch);
  void RunCommand(const CString& strText, const CStringArray& astrWords, bool& bStop);
  void Echo(const CString& strText);
  void ChangeDirectory(const CStringArray& astrWords);
  void Set(const CString& strText);
  void RunProgram(const CStringArray& astrWords);
  // Runs the program as a child and waits for it: its exit code, or -1 with
  // the last error set when it could not be started.
  int RunChild(const CString& strProgram, const CStringArray& astrArgs);
  // Whether the program of the line may take this process's place (see
  // the .cpp file).
  bool IsLastProgram(const CStringArray& lines, size_t nLine) const;
  // Runs the program in this process's place; returns only when it cannot,
  // with the last error set.
  void ExecuteInPlace(const CString& strProgram, const CStringArray& astrArgs);

  bool m_bEcho = true;
  bool m_bInPlace = false;  // the next program takes this process's place
  int m_nErrorLevel = 0;
};

// Writes ANSI text to standard output (1) or standard error (2), followed by
// CR LF when bLine. The text is buffered; FlushStreams writes it out.
void WriteStream(int nStream, const CString& strText, bool bLine = true);
void FlushStreams();
