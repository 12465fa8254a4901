// The commands of credflow-admin. Each takes the arguments after its own name
// and returns the program's exit code.
#pragma once

#include <string>
#include <vector>

using AdminArgs = std::vector<std::string>;

struct AdminCommand {
  const char* name;
  const char* summary;
  int (*run)(const AdminArgs& args);
};

// The table of commands, in the order the usage text lists them.
const std::vector<AdminCommand>& AdminCommands();
