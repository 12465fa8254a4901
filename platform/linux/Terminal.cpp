#include "platform/Terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "platform/CString.h"

bool IsStdinTerminal() { return isatty(STDIN_FILENO) == 1; }

bool ReadSecretLine(const char* pszPrompt, std::string& strLine) {
  strLine.clear();
  strLine.reserve(1024);  // no reallocation leaves copies behind for usual lengths
  const bool bTerminal = IsStdinTerminal();
  termios saved{};
  bool bRestore = false;
  if (bTerminal) {
    std::fprintf(stderr, "%s", pszPrompt ? pszPrompt : "");
    std::fflush(stderr);
    if (tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
      bRestore = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  // Read byte by byte from the descriptor: no stdio buffer keeps a copy.
  bool bGot = false;
  char ch;
  while (read(STDIN_FILENO, &ch, 1) == 1) {
    bGot = true;
    if (ch == '\n') break;
    strLine.push_back(ch);
  }
  SecureZero(&ch, sizeof ch);
  if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
  if (bRestore) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  return bGot;
}
