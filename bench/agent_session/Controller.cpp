// The controller's half of bench_agent_session: its key, its settings and
// its sessions, through the system's own layers.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/AgentFields.h"
#include "agent/AgentMessage.h"
#include "agent/AgentSession.h"
#include "agent/AgentSocket.h"
#include "listener/RetryList.h"
#include "log/LogFile.h"
#include "platform/Text.h"
#include "support/ControllerSettings.h"
#include "support/RegistryKey.h"

namespace controller {

namespace {

CStringArray Script() {
  CStringArray lines;
  for (int i = 0; i < 100; ++i)
    lines.push_back(FormatText(u"print \"line %03d of the script, as long as the lines of a site's script\\n\";", i));
  return lines;
}

const CStringArray& TheScript() {
  static const CStringArray lines = Script();
  return lines;
}

}  // namespace

bool Prepare(const std::string& strDir, const std::string& strKey) {
  const std::string registry = strDir + "/registry.reg";
  ::setenv("CREDFLOW_REGISTRY", registry.c_str(), 1);
  const std::string command = "'" CREDFLOW_MODULE_DIR "/credflow-admin' keys set 0 /f >/dev/null";
  FILE* p = ::popen(command.c_str(), "w");
  if (!p) return false;
  std::fprintf(p, "%s\n", strKey.c_str());
  if (::pclose(p) != 0) return false;
  CRegistryKey key;
  key.SetPath(HKEY_LOCAL_MACHINE, CControllerSettings::kKeyPath);
  key.SetDWORD(CControllerSettings::kAgentReplyTimeout, 30);
  // An empty common script: the session sends the 100 lines of its own, and
  // reads an existing file, as at a site.
  const std::string common = strDir + "/common-script.txt";
  if (FILE* f = std::fopen(common.c_str(), "w")) std::fclose(f);
  else return false;
  key.SetString(FormatText(CControllerSettings::kCommonFormat, 2), FromUtf8(common));
  return true;
}

bool Session(int nPort) {
  CRetryEntry entry;
  entry.m_strAddress = u"127.0.0.1";
  entry.m_nPort = nPort;
  entry.m_strLabel = u"bench";
  entry.m_astrScript = TheScript();
  CLogFile log;
  CAgentSession session(entry);
  CString strError;
  if (session.Distribute(log, TRUE, CStringArray(), strError)) return true;
  std::fprintf(stderr, "%s\n", ToUtf8(strError).c_str());
  return false;
}

std::vector<size_t> RequestSizes() {
  SOCKET a, b;
  CreateSocketPair(a, b);
  CAgentSocket socket(std::move(a));
  std::vector<size_t> sizes;
  const std::vector<BYTE> challenge(64, 1);
  CWideText error;
  auto sent = [&](CAgentMessage& m) {
    m.Send(socket, error);
    sizes.push_back(m.GetUsed());
    std::vector<char> drain(m.GetUsed());
    int got = 0;
    while (got < static_cast<int>(drain.size())) {
      const int n = recv(b, drain.data() + got, static_cast<int>(drain.size()) - got, 0);
      if (n <= 0) break;
      got += n;
    }
  };
  CAgentMessage m;
  m.SetEncryption(ENCRYPT_BLOWFISH);
  m.Reset(OP_AUTH_CHALLENGE);
  m.AddBytes(ARRAY_CHALLENGE, challenge.data(), 64);
  m.AddBytes(ARRAY_KEY, challenge.data(), 32);
  sent(m);
  m.Reset(OP_AUTH_RESPONSE);
  m.AddBytes(ARRAY_RESPONSE, challenge.data(), 64);
  m.AddNumber(NUMBER_COUNT_1, 1);
  m.AddNumber(NUMBER_COUNT_2, 1);
  sent(m);
  m.Reset(OP_GET_PLATFORM);
  sent(m);
  m.Reset(OP_SEND_SCRIPT);
  m.AddNumber(NUMBER_REPLY_TO_SENDER, 1);
  int nId = STRING_DOS_FILE_ERRORS;
  for (const char16_t* suffix : {u"DOS-errors.txt", u"DOS-input.bat", u"DOS-output.txt", u"script-errors.txt",
                                 u"script-input.txt", u"script-output.txt"})
    m.AddString(static_cast<DWORD>(nId++), CString(u"CredFlow-65F0A1B2-0123-") + suffix);
  m.AddStringList(LIST_SCRIPT_INPUT, TheScript());
  m.AddStringList(LIST_DOS_INPUT, CStringArray());
  sent(m);
  return sizes;
}

}  // namespace controller
