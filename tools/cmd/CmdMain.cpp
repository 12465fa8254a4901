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

int main(int argc, char** argv) {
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
