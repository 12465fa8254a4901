// The console control handler, stood in for by signals.
//
// Console events: SIGINT is CTRL_C_EVENT (0, Ctrl+C), SIGQUIT CTRL_BREAK_EVENT
// (1, Ctrl+\, the terminal's break), SIGHUP and SIGTERM CTRL_CLOSE_EVENT (2).
// The handlers run on a console thread of their own, as Windows runs them on
// a thread of the system's, never inside an asynchronous signal handler, so
// they may take locks and write the log.
#pragma once

#include "platform/Types.h"

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;

// Returns TRUE when it handled the event.
using PHANDLER_ROUTINE = BOOL (*)(DWORD dwCtrlType);

// Adds (bAdd TRUE) or removes a handler. Handlers are called last added
// first until one returns TRUE; when none does, the signal takes its default
// action (the process ends, as Windows ends it). Removing the last handler
// ends the console thread and gives the signals back their default action.
//
// The first handler must be added before the process starts any other
// thread: the four signals are blocked in the calling thread and every
// thread started later inherits that, so that they reach only the console
// thread. FALSE with 87 when removing a handler that was not added.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE pHandler, BOOL bAdd);

// Writes to a pipe or socket whose reader has gone fail with EPIPE instead
// of ending the process: SIGPIPE is ignored from here on. Child processes
// start with the default action again (platform/Process.h).
void IgnoreBrokenPipeSignal();

// Standard output and standard error carry UTF-8 text, which is what the
// programs write there, and a console window is to show it as such. A
// terminal here takes UTF-8 already and nothing needs doing; on Windows the
// console's output code page becomes UTF-8. Called at each program's start.
void UseUtf8Console();
