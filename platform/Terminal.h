// Reading a secret from the user: standard input, or the terminal with its
// echo switched off.
#pragma once

#include <string>

// True when standard input is a terminal.
bool IsStdinTerminal();
// Reads one line from standard input into strLine (without its line end).
// On a terminal, pszPrompt is written to standard error first and the echo
// is off while the line is typed. Returns false at end of input.
// The caller wipes strLine when done.
bool ReadSecretLine(const char* pszPrompt, std::string& strLine);
