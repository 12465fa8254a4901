// credflow-agent as a program of its own on loopback, against the
// controller's session code and credflow-admin, with keys set by
// "credflow-admin keys" and the same texts in the agent's key file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentFields.h"
#include "agent/AgentMessage.h"
#include "agent/AgentSession.h"
#include "agent/AgentSocket.h"
#include "agent/FingerprintSalts.h"
#include "agent/Handshake.h"
#include "listener/RetryList.h"
#include "listener/SocketErrorText.h"
#include "log/LogFile.h"
#include "platform/Text.h"
#include "support/ControllerSettings.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/Settings.h"
#include "tests/registry/Process.h"

namespace fs = std::filesystem;

namespace {

const std::string kAgent = CREDFLOW_MODULE_DIR "/credflow-agent";
const std::string kAdmin = CREDFLOW_MODULE_DIR "/credflow-admin";
const std::string kPassword = "S3cret-Pw!x";
const std::string kSharedKey = "shared-key-of-site";

// One credflow-agent, its log read from its standard output.
class CAgentProcess {
 public:
  explicit CAgentProcess(const std::string& strConfig) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    m_pid = SpawnChildOn({kAgent, "--config", strConfig, "--foreground"}, ChildEnvironment({}, {}), -1, out[1], out[1]);
    ::close(out[1]);
    m_out = std::make_unique<CChildOutput>(out[0]);
    std::string line;
    while (m_nPort == 0 && ReadLine(line, 10000)) {
      const size_t at = line.find("listening on port ");
      if (at != std::string::npos) m_nPort = std::stoi(line.substr(at + 18));
    }
  }
  ~CAgentProcess() { Stop(); }
  int Port() const { return m_nPort; }
  pid_t Pid() const { return m_pid; }
  // Ends the agent (SIGTERM, as a stop) and collects what it logged.
  void Stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGCONT);
    ::kill(m_pid, SIGTERM);
    std::string line;
    while (ReadLine(line, 10000)) {
    }
    int status;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }
  // Waits until the agent logged a line holding the text.
  bool WaitFor(const std::string& text, int ms) {
    if (m_log.find(text) != std::string::npos) return true;
    std::string line;
    while (ReadLine(line, ms)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  const std::string& Log() const { return m_log; }

 private:
  // The next line of the agent's output, kept in its log.
  bool ReadLine(std::string& line, int ms) {
    if (!m_out || !m_out->ReadLine(line, ms)) return false;
    m_log += line + "\n";
    return true;
  }

  pid_t m_pid = -1;
  std::unique_ptr<CChildOutput> m_out;
  int m_nPort = 0;
  std::string m_log;
};

// The registry of this test process, named before any test runs: the path
// is taken at the registry's first use, whichever test makes it.
const fs::path kRoot = fs::temp_directory_path() / ("agentprog-" + std::to_string(::getpid()));
const std::string kRegistry = [] {
  const std::string path = (kRoot / "registry.reg").string();
  ::setenv("CREDFLOW_REGISTRY", path.c_str(), 1);
  return path;
}();

std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class AgentProgramTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    s_root = kRoot;
    fs::remove_all(s_root);
    fs::create_directories(s_root);
    s_registry = kRegistry;
    SetKey(0, "first-key-not-on-agent");
    SetKey(1, kSharedKey);
  }
  static void TearDownTestSuite() { fs::remove_all(s_root); }

  static void SetKey(int nSlot, const std::string& strKey) {
    CChild admin({kAdmin, "keys", "set", std::to_string(nSlot), "/f"}, {{"CREDFLOW_REGISTRY", s_registry}},
                 strKey + "\n");
    std::string out, err;
    ASSERT_EQ(0, admin.Finish(out, err, 20000)) << out << err;
  }

  void SetUp() override {
    m_dir = s_root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(m_dir);
    WriteKeys("# the site's key\n" + kSharedKey + "\n");
  }

  void WriteKeys(const std::string& text) {
    std::ofstream(m_dir / "agent.keys") << text;
    fs::permissions(m_dir / "agent.keys", fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string Config(const std::string& extra = std::string()) {
    const fs::path p = m_dir / "agent.cfg";
    std::ofstream(p) << "port 0\naddress 127.0.0.1\nkeyfile agent.keys\nworkdir work\nidletimeout 10\n" << extra;
    return p.string();
  }
  // credflow-admin agent probe; the exit code, its output in strOut.
  int Probe(int nPort, std::string& strOut) {
    CChild admin({kAdmin, "agent", "probe", "127.0.0.1", "--port", std::to_string(nPort)},
                 {{"CREDFLOW_REGISTRY", s_registry}});
    std::string err;
    const int rc = admin.Finish(strOut, err, 60000);
    strOut += err;
    return rc;
  }

  static fs::path s_root;
  static std::string s_registry;
  fs::path m_dir;
  int m_nPort = 0;
};
fs::path AgentProgramTest::s_root;
std::string AgentProgramTest::s_registry;

TEST_F(AgentProgramTest, ProbeShowsThePlatformOrWhyNot) {
  CAgentProcess agent(Config());
  ASSERT_NE(0, agent.Port()) << agent.Log();
  std::string out;
  EXPECT_EQ(0, Probe(agent.Port(), out));
  const std::string prefix = "Agent: probe> ";
  EXPECT_EQ(prefix + "Connected to 127.0.0.1:" + std::to_string(agent.Port()) + "\n" + prefix +
                "Connection secured with MKAP\n" + prefix + "Key 1 matched; the session is bound to this handshake\n" +
                prefix + "Platform is UNIX (LINUX)\n",
            out);
  EXPECT_TRUE(agent.WaitFor("connection secured with key 0 of the key file, bound to this handshake", 5000))
      << agent.Log();
  const int nPort = agent.Port();
  agent.Stop();
  EXPECT_EQ(1, Probe(nPort, out));
  EXPECT_NE(std::string::npos, out.find("Error establishing connection with 127.0.0.1:" + std::to_string(nPort) + " - "))
      << out;
}

// Each failure of the start of a session: the probe's last line (the
// controller's error text) and the agent's log line.
TEST_F(AgentProgramTest, FailuresSayWhatWentWrongOnBothSides) {
  struct Case {
    const char* name;
    const char* config;
    std::function<void(AgentProgramTest&)> before;
    const char* probe;
    const char* agent;
  } cases[] = {
      {"wrong key", "", [](AgentProgramTest& t) { t.WriteKeys("another-key-of-nobody\n"); },
       "Access denied: security key mismatch",
       "closed the connection after this agent's responses: none of them matched a key of the controller's"},
      {"key file others may read", "",
       [](AgentProgramTest& t) { fs::permissions(t.m_dir / "agent.keys", fs::perms::owner_read | fs::perms::group_read |
                                                                              fs::perms::others_read | fs::perms::owner_write); },
       "Access denied: the agent refuses its own key file (its log says why)",
       "Handshake failed: the key file is refused: "},
      {"too many handshakes", "handshakesperminute 1\n",
       [](AgentProgramTest& t) {
         std::string out;
         t.Probe(t.m_nPort, out);
       },
       "Access denied: too many handshakes from this address within a minute",
       "started more than 1 handshakes within a minute"},
      {"address not served", "allow 127.0.0.2\n", [](AgentProgramTest&) {},
       "Access denied: the agent closed the connection before its reply was whole",
       "not a controller address this agent serves"},
  };
  for (const Case& c : cases) {
    SetUp();
    CAgentProcess agent(Config(c.config));
    ASSERT_NE(0, agent.Port()) << c.name << agent.Log();
    m_nPort = agent.Port();
    c.before(*this);
    std::string out;
    EXPECT_EQ(1, Probe(agent.Port(), out)) << c.name;
    const size_t last = out.rfind('\n', out.size() - 2);
    const std::string lastLine = out.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_EQ(0u, lastLine.find(c.probe)) << c.name << ":\n" << out;
    EXPECT_TRUE(agent.WaitFor(c.agent, 5000)) << c.name << ":\n" << agent.Log();
  }
}

TEST_F(AgentProgramTest, AnAddressTheAgentDoesNotServeIsRefused) {
  CAgentProcess agent(Config("allow 127.0.0.2\n"));
  ASSERT_NE(0, agent.Port());
  std::string out;
  EXPECT_EQ(1, Probe(agent.Port(), out));
  EXPECT_NE(std::string::npos, out.find("Access denied: ")) << out;
  EXPECT_TRUE(agent.WaitFor("Refused 127.0.0.1:", 5000)) << agent.Log();
  EXPECT_EQ(std::string::npos, agent.Log().find("Request 24"));
}

TEST_F(AgentProgramTest, SessionRunsTheSampleScriptAndLeavesNoSecretBehind) {
  CAgentProcess agent(Config());
  ASSERT_NE(0, agent.Port());
  SetSetting(CControllerSettings::kAgentReplyTimeout, 30u);
  SetSetting(FormatText(CControllerSettings::kCommonFormat, 2), FromUtf8(CREDFLOW_MODULE_DIR "/Scripts/Common_UNIX.txt"));
  const fs::path changed = m_dir / "changed";
  CRetryEntry entry;
  entry.m_strAddress = u"127.0.0.1";
  entry.m_nPort = agent.Port();
  entry.m_strLabel = u"unix1";
  entry.m_astrScript = {FromUtf8("ChangePassword(\"nosuch_zz9\", \"" + kPassword + "\");"),
                        FromUtf8("open(my $f, '>', '" + changed.string() + "') or die; print $f \"done\\n\"; close $f;"),
                        u"print \"{{OK line ran\\n\";"};
  const CStringArray masks = {FromUtf8(kPassword)};
  CLogFile log;
  log.StartCapture(TRUE);
  {
    CAgentSession session(entry);
    CString strError;
    ASSERT_TRUE(session.Distribute(log, FALSE, masks, strError)) << ToUtf8(strError);
    const CStringArray& output = session.GetScriptOutput();
    ASSERT_EQ(2u, output.size());
    EXPECT_EQ(CString(u"{{SE No account nosuch_zz9 on this host"), output[0]);
    EXPECT_EQ(CString(u"{{OK line ran"), output[1]);
    EXPECT_TRUE(session.GetScriptErrors().empty());
  }
  EXPECT_EQ("done\n", ReadText(changed));
  fs::remove(changed);

  // Test mode: the script is stored, never run.
  {
    CAgentSession session(entry);
    CString strError;
    ASSERT_TRUE(session.Distribute(log, TRUE, masks, strError)) << ToUtf8(strError);
  }
  EXPECT_FALSE(fs::exists(changed));
  const CStringArray detail = log.GetDetail();
  log.EndCapture();
  agent.Stop();
  EXPECT_NE(std::string::npos, agent.Log().find("[2] Request 16 (store script): "));
  EXPECT_EQ(std::string::npos, agent.Log().find("[2] Request 15"));

  // Nothing secret in either log or in any file left, on either side.
  std::string controllerLog;
  for (const CString& s : detail) controllerLog += ToUtf8(s) + "\n";
  EXPECT_NE(std::string::npos, controllerLog.find("Connection secured with MKAP"));
  const CFingerprintSalts salts = ReadFingerprintSalts();
  const std::vector<std::string> secrets = {
      kPassword, kSharedKey,
      ToUtf8(MakeSessionText(salts, kDefaultAgentLabel, FromUtf8(kSharedKey))),
      ToUtf8(MakeSessionText(salts, kDefaultControllerLabel, FromUtf8(kSharedKey)))};
  for (const std::string& secret : secrets) {
    EXPECT_EQ(std::string::npos, controllerLog.find(secret)) << secret;
    EXPECT_EQ(std::string::npos, agent.Log().find(secret)) << secret;
    for (const auto& e : fs::recursive_directory_iterator(s_root)) {
      if (!e.is_regular_file() || e.path().filename() == "agent.keys") continue;
      EXPECT_EQ(std::string::npos, ReadText(e.path()).find(secret)) << e.path() << " holds " << secret;
    }
  }
  // Only the controller times the agent keeps against replays remain.
  for (const auto& e : fs::directory_iterator(m_dir / "work")) EXPECT_EQ("freshness", e.path().filename()) << e.path();
}

TEST_F(AgentProgramTest, AgentStoppedAfterTheHandshakeGivesTheReplyTimeOut) {
  CAgentProcess agent(Config());
  ASSERT_NE(0, agent.Port());
  SetSetting(CControllerSettings::kAgentReplyTimeout, 2u);
  SetSetting(FormatText(CControllerSettings::kCommonFormat, 2), FromUtf8((m_dir / "none.txt").string()));
  CRetryEntry entry;
  entry.m_strAddress = u"127.0.0.1";
  entry.m_nPort = agent.Port();
  entry.m_strLabel = u"stopped";
  // Long enough for the stop to come first, well within the limit without it.
  entry.m_astrScript = {u"select(undef, undef, undef, 1.5);", u"print \"{{OK\\n\";"};
  std::thread stopper([&] {
    if (agent.WaitFor("connection secured", 20000)) ::kill(agent.Pid(), SIGSTOP);
  });
  CLogFile log;
  CAgentSession session(entry);
  CString strError;
  const auto start = std::chrono::steady_clock::now();
  const BOOL bDelivered = session.Distribute(log, FALSE, CStringArray(), strError);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_FALSE(bDelivered);
  EXPECT_NE(-1, strError.Find(CSocketErrorText(WSAETIMEDOUT).m_strText)) << ToUtf8(strError) << "\n" << agent.Log();
  EXPECT_LT(elapsed, std::chrono::milliseconds(4500));
}

TEST_F(AgentProgramTest, RequestsWithoutAHandshakeRunNothing) {
  CAgentProcess agent(Config());
  ASSERT_NE(0, agent.Port());
  const fs::path marker = m_dir / "ran";
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  SOCKADDR_IN addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<WORD>(agent.Port()));
  ASSERT_EQ(0, connect(s, reinterpret_cast<const SOCKADDR*>(&addr), sizeof addr));
  CAgentSocket socket(std::move(s));
  socket.SetTimeout(10000);
  for (DWORD dwOp : {OP_SEND_SCRIPT, OP_EXECUTE_SCRIPT}) {
    CAgentMessage m;
    m.Reset(dwOp);
    m.SetEncryption(ENCRYPT_BLOWFISH);
    m.AddString(STRING_SCRIPT_FILE_INPUT, u"in.txt");
    m.AddString(STRING_SCRIPT_FILE_OUTPUT, u"out.txt");
    m.AddString(STRING_SCRIPT_FILE_ERRORS, u"err.txt");
    m.AddStringList(LIST_SCRIPT_INPUT, {FromUtf8("open(my $f, '>', '" + marker.string() + "');")});
    CString strError;
    if (dwOp == OP_SEND_SCRIPT) {
      ASSERT_TRUE(m.Transact(socket, strError));
      EXPECT_EQ(0u, m.GetNumber(NUMBER_STATUS));
      EXPECT_EQ(CString(u"no handshake on this connection"), m.GetString(STRING_ERROR));
    } else {
      // The refusal ended the connection.
      EXPECT_FALSE(m.Transact(socket, strError));
    }
  }
  EXPECT_TRUE(agent.WaitFor("Request 16 (store script) refused: no handshake on this connection", 5000));
  agent.Stop();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(std::string::npos, agent.Log().find("Request 15 (run script):"));
}

}  // namespace
