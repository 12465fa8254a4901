// credflow-admin agent probe HOST [--port N]: the start of an agent session
// with this machine's security keys and settings (connect, handshake, the
// platform request), to check that an agent answers and that the keys match
// before any password travels.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/AgentSession.h"
#include "listener/RetryList.h"
#include "platform/Text.h"
#include "support/TextHelpers.h"
#include "tools/admin/Commands.h"

namespace {

const char* const kUsage =
    "Usage: credflow-admin agent probe HOST [--port N]\n"
    "\n"
    "  Connects to the agent at HOST (port 7261 unless --port says otherwise),\n"
    "  runs the handshake with this machine's security keys and asks the agent's\n"
    "  platform. Prints \"Platform is ...\" and exits 0, or prints the session's\n"
    "  error text and exits 1. The time limits are the controller's settings\n"
    "  \"Settings m_nAgentConnectTimeout\" and \"Settings m_nAgentReplyTimeout\".\n";

}  // namespace

int RunAgent(const AdminArgs& args) {
  if (args.empty() || args[0] == "--help" || args[0] == "-?" || args[0] == "/?") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 1 : 0;
  }
  if (args[0] != "probe" || args.size() < 2) {
    std::fprintf(stderr, "ERROR: Invalid syntax.\n%s", kUsage);
    return 1;
  }
  CRetryEntry target;
  target.m_strAddress = FromUtf8(args[1]);
  target.m_strLabel = u"probe";
  target.m_nPort = 7261;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) {
      target.m_nPort = TextToInt(FromUtf8(args[++i]));
    } else {
      std::fprintf(stderr, "ERROR: Invalid syntax.\n%s", kUsage);
      return 1;
    }
  }
  CAgentSession session(target);
  CString strError;
  if (!session.Probe(strError)) {
    std::printf("%s\n", ToUtf8(strError).c_str());
    return 1;
  }
  std::printf("Platform is %s\n", ToUtf8(session.GetPlatformText()).c_str());
  return 0;
}
