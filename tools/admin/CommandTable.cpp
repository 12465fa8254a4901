#include "tools/admin/Commands.h"

// Each command lives in a file of its own; add its line here.
const std::vector<AdminCommand>& AdminCommands() {
  static const std::vector<AdminCommand> commands = {
  };
  return commands;
}
