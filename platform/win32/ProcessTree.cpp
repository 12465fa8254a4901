// The guard of a script's process tree on Windows: the program runs in a
// job object of its own (CProcess with a group of its own), and at the time
// limit the job ends everything in it. Windows bounds no file sizes of a
// job: nMaxFileBytes is not enforced here (the agent reads back at most its
// own bound of each stream). credflow-agent.exe does not start itself as
// the guard, since the job its run starts in ends the tree already.
#include "platform/ProcessTree.h"

#include <cstdlib>

#include "platform/Module.h"
#include "platform/Process.h"
#include "platform/Sync.h"
#include "platform/Text.h"

int GuardProcessTree(const std::vector<std::string>& args, DWORD dwLimitMs, std::uint64_t /*nMaxFileBytes*/) {
  if (args.empty()) return 127;
  CStringArray astrArgs;
  for (size_t i = 1; i < args.size(); ++i) astrArgs.push_back(FromUtf8(args[i]));
  CProcess child;
  child.SetNewProcessGroup(true);
  if (!child.Create(FromUtf8(args[0]), astrArgs, CString())) return 127;
  if (!child.WaitForExit(dwLimitMs == 0 ? INFINITE : dwLimitMs)) child.TerminateGroup();
  return static_cast<int>(child.Wait());
}

int RunProcessTreeGuard(int /*argc*/, char** /*argv*/) {
  // The wide command line: argv holds the ANSI code page's form here.
  const CStringArray astrArgs = GetCommandLineArguments();
  if (astrArgs.size() < 5) return 2;
  char* pEnd = nullptr;
  const std::string limit = ToUtf8(astrArgs[2]), bytes = ToUtf8(astrArgs[3]);
  const unsigned long long nLimit = std::strtoull(limit.c_str(), &pEnd, 10);
  if (limit.empty() || *pEnd != 0 || nLimit > 0xFFFFFFFEull) return 2;
  const unsigned long long nBytes = std::strtoull(bytes.c_str(), &pEnd, 10);
  if (bytes.empty() || *pEnd != 0) return 2;
  std::vector<std::string> args;
  for (size_t i = 4; i < astrArgs.size(); ++i) args.push_back(ToUtf8(astrArgs[i]));
  return GuardProcessTree(args, static_cast<DWORD>(nLimit), nBytes);
}
