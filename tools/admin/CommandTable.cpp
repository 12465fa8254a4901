#include "tools/admin/Commands.h"

int RunNotify(const AdminArgs& args);

// Each command lives in a file of its own; add its line here.
const std::vector<AdminCommand>& AdminCommands() {
  static const std::vector<AdminCommand> commands = {
      {"notify", "send a password change to a controller as a password-filter client does", RunNotify},
  };
  return commands;
}
