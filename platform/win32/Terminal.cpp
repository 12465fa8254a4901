#include "platform/Terminal.h"

#include "platform/win32/Win32.h"

bool IsStdinTerminal() { return win32::StdinIsConsole(); }

// On a console the echo is switched off while the line is typed.
bool ReadSecretLine(const char* pszPrompt, std::string& strLine) {
  return win32::ReadConsoleLineHidden(pszPrompt, strLine);
}
