// credflow-agent as a program of its own on loopback, against the
// controller's session code and credflow-admin, with keys set by
// "credflow-admin keys" and the same texts in the agent's key file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "crypto/Blowfish.h"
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
  // Closes the reading end of the agent's output, as "| head" does.
  void CloseOutput() { m_out.reset(); }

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
  int Probe(int nPort, std::string& strOut, const std::string& strRegistry = s_registry) {
    CChild admin({kAdmin, "agent", "probe", "127.0.0.1", "--port", std::to_string(nPort)},
                 {{"CREDFLOW_REGISTRY", strRegistry}});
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
  // A registry the probe may not use: the reason comes before the
  // session's "no security keys defined".
  const fs::path open = m_dir / "open";
  fs::create_directories(open);
  fs::copy_file(s_registry, open / "registry.reg");
  fs::permissions(open, fs::perms::all);
  EXPECT_EQ(1, Probe(agent.Port(), out, (open / "registry.reg").string()));
  EXPECT_NE(std::string::npos,
            out.find("ERROR: The registry file cannot be used: " + (open / "registry.reg").string() + ", its folder " +
                     open.string() + " may be written by other users; make it writable by its owner alone\n" +
                     "Access denied: no security keys defined\n"))
      << out;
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
    std::function<void(AgentProgramTest&, CAgentProcess&)> before;
    const char* probe;
    const char* agent;
  } cases[] = {
      {"wrong key", "", [](AgentProgramTest& t, CAgentProcess&) { t.WriteKeys("another-key-of-nobody\n"); },
       "Access denied: security key mismatch",
       "closed the connection after this agent's responses: none of them matched a key of the controller's"},
      {"key file others may read", "",
       [](AgentProgramTest& t, CAgentProcess&) {
         fs::permissions(t.m_dir / "agent.keys",
                         fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read | fs::perms::owner_write);
       },
       "Access denied: the agent refuses its own key file (its log says why)",
       "Handshake failed: the key file is refused: "},
      {"too many unfinished handshakes", "failedhandshakes 1\n",
       [](AgentProgramTest& t, CAgentProcess& agent) {
         // One handshake that fails (other keys), then the right keys. It
         // counts once the agent has seen the connection end.
         t.WriteKeys("another-key-of-nobody\n");
         std::string out;
         t.Probe(t.m_nPort, out);
         EXPECT_TRUE(agent.WaitFor("Handshake failed: ", 5000)) << agent.Log();
         t.WriteKeys(kSharedKey + "\n");
       },
       "Access denied: too many unfinished handshakes from this address within a minute",
       "left 1 handshakes unfinished within the last minute"},
      // The agent closes at once: the probe sees the close, or a reset.
      {"address not served", "allow 127.0.0.2\n", [](AgentProgramTest&, CAgentProcess&) {}, "Access denied: ",
       "not a controller address this agent serves"},
  };
  for (const Case& c : cases) {
    SetUp();
    CAgentProcess agent(Config(c.config));
    ASSERT_NE(0, agent.Port()) << c.name << agent.Log();
    m_nPort = agent.Port();
    c.before(*this, agent);
    std::string out;
    EXPECT_EQ(1, Probe(agent.Port(), out)) << c.name;
    const size_t last = out.rfind('\n', out.size() - 2);
    const std::string lastLine = out.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_EQ(0u, lastLine.find(c.probe)) << c.name << ":\n" << out;
    EXPECT_TRUE(agent.WaitFor(c.agent, 5000)) << c.name << ":\n" << agent.Log();
  }
}

// Two keys held in the other order on the agent: each side matches another
// key first, so the two directions of the session run under texts of
// different keys, and both sides must make each from the key the other
// named.
TEST_F(AgentProgramTest, KeysHeldInAnotherOrderStillMakeOneSession) {
  const std::string registry = (m_dir / "registry.reg").string();
  for (const auto& [nSlot, strKey] : {std::pair{0, kSharedKey}, std::pair{1, std::string("second-key-of-site")}}) {
    CChild admin({kAdmin, "keys", "set", std::to_string(nSlot), "/f"}, {{"CREDFLOW_REGISTRY", registry}},
                 strKey + "\n");
    std::string out, err;
    ASSERT_EQ(0, admin.Finish(out, err, 20000)) << out << err;
  }
  WriteKeys("second-key-of-site\n" + kSharedKey + "\n");
  CAgentProcess agent(Config());
  ASSERT_NE(0, agent.Port()) << agent.Log();
  // Twice: the second session has the schedules made ahead.
  for (int i = 0; i < 2; ++i) {
    std::string out;
    EXPECT_EQ(0, Probe(agent.Port(), out, registry)) << out;
    EXPECT_NE(std::string::npos, out.find("Key 0 matched")) << out;
    EXPECT_NE(std::string::npos, out.find("Platform is UNIX (LINUX)")) << out;
  }
  EXPECT_TRUE(agent.WaitFor("connection secured with key 0 of the key file", 5000)) << agent.Log();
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

namespace {

using Message = std::vector<BYTE>;

DWORD Word(const Message& m, size_t at) {
  return DWORD(m[at]) | DWORD(m[at + 1]) << 8 | DWORD(m[at + 2]) << 16 | DWORD(m[at + 3]) << 24;
}

// One whole message from a socket (its header's size), or none.
bool ReadMessage(const SOCKET& s, Message& m) {
  m.assign(16, 0);
  auto readAll = [&s](BYTE* p, size_t n) {
    while (n > 0) {
      const int k = recv(s, reinterpret_cast<char*>(p), static_cast<int>(n), 0);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  };
  if (!readAll(m.data(), 16)) return false;
  const DWORD size = Word(m, 0);
  if (size < 16 || size > (1u << 24)) return false;
  m.resize(size);
  return readAll(m.data() + 16, size - 16);
}

bool SendMessage(const SOCKET& s, const Message& m) {
  return send(s, reinterpret_cast<const char*>(m.data()), static_cast<int>(m.size()), 0) ==
         static_cast<int>(m.size());
}

SOCKADDR_IN Loopback(DWORD dwAddress, int nPort) {
  SOCKADDR_IN a{};
  a.sin_family = AF_INET;
  a.sin_addr.S_un.S_addr = htonl(dwAddress);
  a.sin_port = htons(static_cast<WORD>(nPort));
  return a;
}

// A connection to the agent, from the given loopback address.
SOCKET Connect(int nPort, DWORD dwFrom = INADDR_LOOPBACK) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (dwFrom != INADDR_LOOPBACK) {
    const SOCKADDR_IN from = Loopback(dwFrom, 0);
    bind(s, reinterpret_cast<const SOCKADDR*>(&from), sizeof from);
  }
  const SOCKADDR_IN to = Loopback(INADDR_LOOPBACK, nPort);
  if (connect(s, reinterpret_cast<const SOCKADDR*>(&to), sizeof to) != 0) s.Close();
  return s;
}

// Zeroes the padding filler of a request 24 (mode 2 under its public header
// key): the session-binding announcement is gone, as a device on the way
// would remove it.
Message StripAnnouncement(Message m) {
  char key[18];
  std::snprintf(key, sizeof key, "%08X-%08X", unsigned(Word(m, 0)), unsigned(Word(m, 12)));
  CBlowfish cipher(key, 17);
  cipher.Decrypt(m.data() + 16, static_cast<DWORD>(m.size() - 16));
  for (size_t at = 16; at + 16 <= m.size();) {
    const DWORD type = Word(m, at + 4), length = Word(m, at + 12);
    if (type == FIELD_PADDING) std::fill(m.begin() + static_cast<long>(at + 16), m.end(), 0);
    at += 16 + length;
  }
  cipher.Encrypt(m.data() + 16, static_cast<DWORD>(m.size() - 16));
  return m;
}

// A relay on loopback between the controller's session and the agent, one
// connection at a time, one request and its reply at a time. It records
// every message and may put recorded ones in the place of the live ones.
class CRelay {
 public:
  struct CSession {
    std::vector<Message> requests, replies;
  };
  // Requests / replies (by their index in the session) to send instead.
  std::map<size_t, Message> m_requestsInstead, m_repliesInstead;
  bool m_bStrip = false;
  CSession m_last;

  explicit CRelay(int nAgentPort) : m_nAgentPort(nAgentPort) {
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    SOCKADDR_IN a = Loopback(INADDR_LOOPBACK, 0);
    bind(m_listen, reinterpret_cast<const SOCKADDR*>(&a), sizeof a);
    listen(m_listen, 4);
    int n = sizeof a;
    getsockname(m_listen, reinterpret_cast<SOCKADDR*>(&a), &n);
    m_nPort = ntohs(a.sin_port);
  }
  int Port() const { return m_nPort; }

  // Serves one connection on a thread of its own while fn runs.
  template <typename Fn>
  void During(Fn fn) {
    std::thread t([this] { Serve(); });
    fn();
    t.join();
  }

 private:
  void Serve() {
    m_last = CSession();
    SOCKET c = accept(m_listen, nullptr, nullptr);
    if (!c.IsValid()) return;
    SOCKET a = Connect(m_nAgentPort);
    if (a.IsValid()) {
      for (size_t i = 0;; ++i) {
        Message request, reply;
        if (!ReadMessage(c, request)) break;
        m_last.requests.push_back(request);
        if (i == 0 && m_bStrip) request = StripAnnouncement(request);
        if (m_requestsInstead.count(i)) request = m_requestsInstead[i];
        if (!SendMessage(a, request) || !ReadMessage(a, reply)) break;
        m_last.replies.push_back(reply);
        if (m_repliesInstead.count(i)) reply = m_repliesInstead[i];
        if (!SendMessage(c, reply)) break;
      }
    }
  }

  int m_nAgentPort;
  SOCKET m_listen;
  int m_nPort = 0;
};

}  // namespace

// A relay records a session, then plays its requests 16 and 15 into a later
// session and into a new connection, and its replies to the controller in a
// later session: bound, and with the announcement removed on the way (the
// agent then allows an unbound session and freshness alone holds).
TEST_F(AgentProgramTest, ARelayThatReplaysASessionGetsNothingRun) {
  SetSetting(CControllerSettings::kAgentReplyTimeout, 20u);
  SetSetting(FormatText(CControllerSettings::kCommonFormat, 2), FromUtf8((m_dir / "none.txt").string()));
  const fs::path changed = m_dir / "changed";
  auto entryFor = [&](int nPort, const std::string& password) {
    CRetryEntry e;
    e.m_strAddress = u"127.0.0.1";
    e.m_nPort = nPort;
    e.m_strLabel = u"relayed";
    e.m_astrScript = {FromUtf8("open(my $f, '>', '" + changed.string() + "') or die; print $f '" + password +
                               "'; close $f; print \"{{OK\\n\";")};
    return e;
  };
  struct Case {
    const char* name;
    bool bStrip;
    const char* requestError;  // the controller's error text for replayed requests
    const char* replyError;    // ... for replayed replies
    const char* agentLine;
  } cases[] = {
      {"bound", false, "Error sending script - the agent closed the connection",
       "Error sending script - the agent's reply does not decipher under this session's keys: a reply recorded from "
       "another session",
       "does not decipher under this session's keys"},
      {"not bound", true, "Error sending script - the controller's time in the file names is not later",
       "Error sending script - the reply names the script file", "Request 16 refused as a replay"},
  };
  for (const Case& c : cases) {
    SetUp();
    CAgentProcess agent(Config(c.bStrip ? "binding allow\n" : ""));
    ASSERT_NE(0, agent.Port()) << agent.Log();
    CRelay relay(agent.Port());
    relay.m_bStrip = c.bStrip;
    CLogFile log;
    log.MakePrivate(1);
    log.StartCapture(TRUE);
    CString strError;
    // The recorded session: password A.
    relay.During([&] {
      const CRetryEntry e = entryFor(relay.Port(), "A");
      CAgentSession session(e);
      ASSERT_TRUE(session.Distribute(log, FALSE, {}, strError)) << c.name << ": " << ToUtf8(strError);
      EXPECT_EQ(c.bStrip ? FALSE : TRUE, session.IsBound()) << c.name;
    });
    ASSERT_EQ("A", ReadText(changed));
    const CRelay::CSession recorded = relay.m_last;
    ASSERT_EQ(5u, recorded.requests.size());  // 24, 25, 22, 16, 15
    fs::remove(changed);

    // A later session (password B) with A's 16 and 15 in place of its own.
    relay.m_requestsInstead = {{3, recorded.requests[3]}, {4, recorded.requests[4]}};
    relay.During([&] {
      const CRetryEntry e = entryFor(relay.Port(), "B");
      CAgentSession session(e);
      EXPECT_FALSE(session.Distribute(log, FALSE, {}, strError)) << c.name;
      EXPECT_EQ(0u, ToUtf8(strError).rfind(c.requestError, 0)) << c.name << ": " << ToUtf8(strError);
    });
    EXPECT_FALSE(fs::exists(changed)) << c.name;
    EXPECT_TRUE(agent.WaitFor(c.agentLine, 5000)) << c.name << "\n" << agent.Log();

    // A later session (password C) that gets A's replies.
    relay.m_requestsInstead.clear();
    relay.m_repliesInstead = {{3, recorded.replies[3]}, {4, recorded.replies[4]}};
    relay.During([&] {
      const CRetryEntry e = entryFor(relay.Port(), "C");
      CAgentSession session(e);
      EXPECT_FALSE(session.Distribute(log, FALSE, {}, strError)) << c.name;
      EXPECT_EQ(0u, ToUtf8(strError).rfind(c.replyError, 0)) << c.name << ": " << ToUtf8(strError);
    });
    EXPECT_FALSE(fs::exists(changed)) << c.name;

    // A's requests on a new connection of their own.
    {
      SOCKET s = Connect(agent.Port());
      ASSERT_TRUE(s.IsValid());
      for (const Message& m : recorded.requests) SendMessage(s, m);
      Message reply;
      while (ReadMessage(s, reply)) {
      }
    }
    agent.Stop();
    EXPECT_FALSE(fs::exists(changed)) << c.name;
    EXPECT_EQ(1u, [&] {
      size_t n = 0;
      for (size_t at = 0; (at = agent.Log().find("Request 15 (run script): ", at)) != std::string::npos; ++at) ++n;
      return n;
    }()) << c.name << ": only session A ran\n" << agent.Log();
    log.EndCapture();
  }
}

// With the announcement removed on the way, an agent that requires binding
// refuses the session: no silent fall back.
TEST_F(AgentProgramTest, AStrippedAnnouncementFailsTheSession) {
  CAgentProcess agent(Config());
  ASSERT_NE(0, agent.Port());
  CRelay relay(agent.Port());
  relay.m_bStrip = true;
  relay.During([&] {
    CRetryEntry e;
    e.m_strAddress = u"127.0.0.1";
    e.m_nPort = relay.Port();
    e.m_strLabel = u"stripped";
    CAgentSession session(e);
    CString strError;
    EXPECT_FALSE(session.Probe(strError));
    EXPECT_EQ("Access denied: this agent requires session binding, which this controller did not announce",
              ToUtf8(strError));
  });
  EXPECT_TRUE(agent.WaitFor("does not announce session binding", 5000)) << agent.Log();
}

// Sixteen clients that send a byte every 300 ms from one address hold at
// most maxperaddress slots, and only until the handshake limit: the
// controller's probe from another address gets through at once.
TEST_F(AgentProgramTest, SlowClientsDoNotKeepTheControllerOut) {
  CAgentProcess agent(Config("address 0.0.0.0\nallow 127.0.0.0/8\nmaxperaddress 4\nhandshaketimeout 3\n"));
  ASSERT_NE(0, agent.Port());
  std::atomic<bool> bStop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&, i] {
      SOCKET s = Connect(agent.Port(), 0x7F000002);
      if (s.IsValid()) {
        const char header[16] = {0x00, 0x01, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 24, 0, 0, 0};
        for (size_t k = 0; k < sizeof header && !bStop; ++k) {
          if (send(s, &header[k], 1, 0) != 1) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(300 + i));
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, Probe(agent.Port(), out)) << out << agent.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(agent.WaitFor("Refused 127.0.0.2:", 5000)) << agent.Log();
  // The slow ones end within the handshake limit, at the latest.
  EXPECT_TRUE(agent.WaitFor("sent part of a message header and then nothing for two seconds", 8000)) << agent.Log();
  bStop = true;
  for (std::thread& t : clients) t.join();
}

// A request that announces 100 MiB before the handshake costs the agent no
// memory: it is refused from its header.
TEST_F(AgentProgramTest, AHugeRequestBeforeTheHandshakeCostsNoMemory) {
  CAgentProcess agent(Config());
  ASSERT_NE(0, agent.Port());
  auto peak = [&] {
    const std::string status = ReadText("/proc/" + std::to_string(agent.Pid()) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0L : std::atol(status.c_str() + at + 6);
  };
  const long before = peak();
  SOCKET s = Connect(agent.Port());
  ASSERT_TRUE(s.IsValid());
  Message big(1 << 20, 0x41);
  const DWORD size = 104857600;
  for (int i = 0; i < 4; ++i) big[i] = static_cast<BYTE>(size >> (8 * i));
  big[4] = 2;
  big[12] = 24;
  for (int i = 0; i < 8; ++i) {
    if (send(s, reinterpret_cast<const char*>(big.data()) + (i ? 16 : 0), static_cast<int>(big.size()) - (i ? 16 : 0),
             0) <= 0)
      break;
  }
  s.Close();
  EXPECT_TRUE(agent.WaitFor("larger than the 16384 bytes taken before the handshake", 5000)) << agent.Log();
  // A few MiB at most (a sanitizer's build of the agent takes some itself).
  EXPECT_LT(peak() - before, 8192) << "KiB";
}

// The agent's console pipe closes ("credflow-agent | head"): it goes on.
TEST_F(AgentProgramTest, AClosedConsolePipeDoesNotEndTheAgent) {
  CAgentProcess agent(Config());
  ASSERT_NE(0, agent.Port());
  agent.CloseOutput();
  std::string out;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(0, Probe(agent.Port(), out)) << out;
  EXPECT_EQ(0, ::kill(agent.Pid(), 0));
}

// The built agent, run as root in the test's folders: its working folder is
// swapped for a link once it runs, the script leaves a child that called
// setsid behind and floods its output. The agent keeps to the folder it
// opened, the child is ended with the run, and the output stops at 16 MiB.
TEST_F(AgentProgramTest, ASwappedFolderADetachedChildAndAFloodAgainstTheProgram) {
  CAgentProcess agent(Config("timeout 5\n"));
  ASSERT_NE(0, agent.Port());
  fs::rename(m_dir / "work", m_dir / "work.real");
  fs::create_directories(m_dir / "elsewhere");
  fs::permissions(m_dir / "elsewhere", fs::perms::owner_all);
  fs::create_directory_symlink(m_dir / "elsewhere", m_dir / "work");
  SetSetting(CControllerSettings::kAgentReplyTimeout, 30u);
  SetSetting(FormatText(CControllerSettings::kCommonFormat, 2), FromUtf8((m_dir / "none.txt").string()));
  const fs::path late = m_dir / "late";
  CRetryEntry entry;
  entry.m_strAddress = u"127.0.0.1";
  entry.m_nPort = agent.Port();
  entry.m_strLabel = u"hostile";
  entry.m_astrScript = {
      FromUtf8("use POSIX (); if (fork() == 0) { POSIX::setsid(); if (fork() == 0) { sleep 3; open(my $f, '>', '" +
               late.string() + "'); exit 0; } exit 0; }"),
      u"$| = 1; for (1 .. 24) { print 'x' x 1048576; }",
      u"my ($out) = glob('*script-output.txt'); print STDERR 'size ', -s $out, \"\\n\";"};
  CLogFile log;
  CAgentSession session(entry);
  CString strError;
  ASSERT_TRUE(session.Distribute(log, FALSE, {}, strError)) << ToUtf8(strError) << agent.Log();
  const CStringArray& errors = session.GetScriptErrors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(CString(u"size 16777216"), errors[0]);
  EXPECT_TRUE(fs::is_empty(m_dir / "elsewhere"));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_FALSE(fs::exists(late));
}
