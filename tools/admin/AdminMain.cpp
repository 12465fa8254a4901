// credflow-admin: administration of a controller installation.
#include <cstdio>
#include <cstring>

#include "tools/admin/Commands.h"

namespace {

void Usage() {
  std::fprintf(stderr, "Usage: credflow-admin COMMAND [ARGUMENTS]\n\nCommands:\n");
  for (const AdminCommand& c : AdminCommands()) std::fprintf(stderr, "  %-8s %s\n", c.name, c.summary);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "-?") || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "help")) {
    Usage();
    return argc < 2 ? 2 : 0;
  }
  for (const AdminCommand& c : AdminCommands()) {
    if (!strcasecmp(argv[1], c.name)) return c.run(AdminArgs(argv + 2, argv + argc));
  }
  std::fprintf(stderr, "credflow-admin: unknown command '%s'\n", argv[1]);
  Usage();
  return 2;
}
