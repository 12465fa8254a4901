// The guard of a script's process tree: a process that runs the program as
// its child, is the subreaper of everything that child starts (a process
// whose parent ends is handed to the guard, not to the system's first
// process, even after setsid), and when the child has ended, or at the time
// limit, kills every process left of the tree and collects it. Nothing the
// script started outlives the run.
//
// A program runs the guard when started for it: credflow-agent runs
// "credflow-agent --run-guard LIMIT-MS MAX-FILE-BYTES PROGRAM ARGS..." for
// each script, in a process group of its own. Every file the tree writes is
// bounded to the given size: a write beyond it fails (the signal that would
// end the writer is ignored).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Types.h"

// The guard's first argument.
constexpr const char* kProcessTreeGuardArgument = "--run-guard";

// Runs args[0] with args as its arguments, at most dwLimitMs (0: no limit),
// as told above. Returns the child's exit code, or 128 plus the signal that
// ended it (SIGKILL at the limit); 127 when it could not be started, 126
// when its files could not be bounded.
int GuardProcessTree(const std::vector<std::string>& args, DWORD dwLimitMs, std::uint64_t nMaxFileBytes);

// The guard's whole command line handling: argv after the program's name is
// "--run-guard LIMIT-MS MAX-FILE-BYTES PROGRAM ARGS...". Returns the exit
// code for main (2 for a command line it cannot read).
int RunProcessTreeGuard(int argc, char** argv);
