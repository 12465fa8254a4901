// credflow-admin agent probe HOST [--port N]: the start of an agent session
// with this machine's security keys and settings (connect, handshake, the
// platform request), to check that an agent answers and that the keys match
// before any password travels.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/AgentSession.h"
#include "listener/RetryList.h"
#include "log/LogFile.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "support/TextHelpers.h"
#include "tools/admin/Commands.h"

namespace {

const char* const kUsage =
    "Usage: credflow-admin agent probe HOST [--port N]\n"
    "\n"
    "  Connects to the agent at HOST (port 7261 unless --port says otherwise),\n"
    "  runs the handshake with this machine's security keys and asks the agent's\n"
    "  platform. Prints the lines a session writes to the main log up to there\n"
    "  (connected, secured, the key slot matched and whether the session is\n"
    "  bound, the platform) and exits 0; or prints the lines written before the\n"
    "  failure, the communication errors, and last the session's error text,\n"
    "  and exits 1. The time limits are the controller's settings\n"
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
  // The lines a session would write to the main log: its own, and the
  // communication errors and dropped messages the codec reports.
  CLogFile& mainLog = GetMainLog();
  mainLog.StartCapture(TRUE);
  CLogFile log;
  log.MakePrivate(1);
  log.StartCapture(TRUE);
  CAgentSession session(target);
  CString strError;
  const BOOL bOk = session.Probe(strError, &log);
  for (const CString& s : log.GetDetail()) std::printf("%s\n", ToUtf8(s).c_str());
  for (const CString& s : mainLog.GetDetail()) std::printf("%s\n", ToUtf8(s).c_str());
  if (!bOk) {
    // Keys that could not be read look like no keys to the session: say why
    // (an account that may not read the service's registry, say).
    CString strProblem;
    if (RegGetFileProblem(strProblem)) {
      std::printf("ERROR: The registry file cannot be used: %s\n", ToUtf8(strProblem).c_str());
    }
    std::printf("%s\n", ToUtf8(strError).c_str());
    return 1;
  }
  return 0;
}
