// The signals of a child started with posix_spawn, for Process.cpp and
// HelperProcess.cpp.
#pragma once

#include <signal.h>
#include <spawn.h>

// The caller may have blocked or ignored signals for its own threads; the
// child starts with none blocked and the ignored ones at their defaults
// (caught signals return to the default at exec anyway). Sets both on the
// attributes; the flags that make them count, for posix_spawnattr_setflags.
inline short DefaultChildSignals(posix_spawnattr_t* pAttributes) {
  sigset_t none, ignored;
  sigemptyset(&none);
  sigemptyset(&ignored);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) sigaddset(&ignored, sig);
  }
  posix_spawnattr_setsigmask(pAttributes, &none);
  posix_spawnattr_setsigdefault(pAttributes, &ignored);
  return POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
}
