#include "tools/admin/Commands.h"

int RunAgent(const AdminArgs& args);
int RunNotify(const AdminArgs& args);
int RunKeys(const AdminArgs& args);
int RunReg(const AdminArgs& args);
int RunRetry(const AdminArgs& args);
int RunStatus(const AdminArgs& args);

// Each command lives in a file of its own; add its line here.
const std::vector<AdminCommand>& AdminCommands() {
  static const std::vector<AdminCommand> commands = {
      {"reg", "query and change the registry in the manner of reg.exe (reg /? for help)", RunReg},
      {"keys", "make, store, list and delete the security keys of this machine (keys /? for help)", RunKeys},
      {"notify", "send a password change to a controller as a password-filter client does", RunNotify},
      {"agent", "probe an agent: connect, handshake with this machine's keys, ask its platform", RunAgent},
      {"retry", "list the retry list, or ask the controller to show or clear it", RunRetry},
      {"status", "whether the controller runs, and its figures (--json for a program)", RunStatus},
  };
  return commands;
}
