// credflow-cmd: the command interpreter that runs the batch files of the
// script runner.
//
//   credflow-cmd /C <command line>
//
// The command line is read as the Windows command interpreter reads it: its
// redirections are carried out, and a first word naming a ".bat" file runs
// that file's lines (see Interpreter.h). The exit code is that of the last
// command. Started once for every script run, so it does nothing else.
#include "platform/Text.h"
#include "tools/cmd/Interpreter.h"

namespace {

const char16_t* const kHelp[] = {
    u"Usage: credflow-cmd /C command-line",
    u"Runs the command line, or the batch file (.bat, .cmd) it names, with its",
    u"redirections, as the Windows command interpreter runs the batch files of",
    u"the controller's script runs.",
    u"",
    u"  /C command-line  the line to run; several arguments are joined by blanks",
    u"  /?, --help       this text",
    u"",
    u"Commands: ECHO text, ECHO ON, ECHO OFF, ECHO. (an empty line); CD or CHDIR",
    u"(show or change the folder); SET NAME=value (NAME= removes it; SET NAME or",
    u"SET alone shows); REM and :: (comments); EXIT [/B] [code]; any other word",
    u"is a program found on PATH. A leading @ keeps a line from being echoed.",
    u"Redirections: > and 1> (output), 2> (errors), >> (appends), 2>&1; paths",
    u"holding blanks are written in double quotes.",
    u"",
    u"Exit status: the code of the last command that set one; 9009 for an",
    u"unknown program, 1 for a wrong command line.",
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "/?" || std::string_view(argv[1]) == "--help")) {
    for (const char16_t* pszLine : kHelp) WriteStream(1, pszLine);
    FlushStreams();
    return 0;
  }
  if (argc < 3 || (std::string_view(argv[1]) != "/C" && std::string_view(argv[1]) != "/c")) {
    WriteStream(2, u"Usage: credflow-cmd /C command-line");
    WriteStream(2, u"Runs the command line, or the batch file it names, with its redirections.");
    FlushStreams();
    return 1;
  }
  // Several arguments after /C form one line, joined by blanks.
  CString strLine;
  for (int i = 2; i < argc; ++i) {
    if (i > 2) strLine += u' ';
    strLine += FromUtf8(argv[i]);
  }
  CInterpreter interpreter;
  int nExitCode = interpreter.RunCommandLine(strLine);
  FlushStreams();
  return nExitCode;
}
