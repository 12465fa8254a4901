// credflow-admin: administration of a controller installation.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/Console.h"
#include "platform/Module.h"
#include "platform/Text.h"
#include "tools/admin/Commands.h"

namespace {

void Usage() {
  std::fprintf(stderr, "Usage: credflow-admin COMMAND [ARGUMENTS]\n\nCommands:\n");
  for (const AdminCommand& c : AdminCommands()) std::fprintf(stderr, "  %-8s %s\n", c.name, c.summary);
}

// ASCII letters compared without regard to case.
bool SameWord(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  UseUtf8Console();
  // The arguments as wide text, kept as UTF-8 from here on: on Windows argv
  // holds them in the ANSI code page, which loses what it cannot hold.
  AdminArgs args;
  {
    CStringArray astrArgs = GetProgramArguments(argc, argv);
    args.reserve(astrArgs.size());
    for (CString& s : astrArgs) {
      args.push_back(ToUtf8(s));
      s.Wipe();
    }
  }
  if (args.size() < 2 || args[1] == "-?" || args[1] == "--help" || args[1] == "help") {
    Usage();
    return args.size() < 2 ? 2 : 0;
  }
  for (const AdminCommand& c : AdminCommands()) {
    if (SameWord(args[1], c.name)) return c.run(AdminArgs(args.begin() + 2, args.end()));
  }
  std::fprintf(stderr, "credflow-admin: unknown command '%s'\n", args[1].c_str());
  Usage();
  return 2;
}
