// The controller's side of an agent session against an agent played in the
// test: the handshake, the platform, what is sent, and each failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentFields.h"
#include "agent/AgentMessage.h"
#include "agent/AgentSession.h"
#include "agent/AgentSocket.h"
#include "agent/FingerprintSalts.h"
#include "agent/Handshake.h"
#include "agent/SecurityKeyStore.h"
#include "listener/RetryList.h"
#include "log/LogFile.h"
#include "platform/Random.h"
#include "platform/Registry.h"
#include "platform/Socket.h"
#include "platform/Text.h"
#include "support/ControllerSettings.h"
#include "tests/common/ProcessFolder.h"
#include "tests/common/RefusingPort.h"
#include "tests/common/Settings.h"

namespace fs = std::filesystem;

namespace {

class CEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { m_root = PrepareProcessFolder("credflow-session-", "temp"); }
  void TearDown() override { fs::remove_all(m_root); }
  fs::path m_root;
};
auto* const g_env = static_cast<CEnvironment*>(::testing::AddGlobalTestEnvironment(new CEnvironment));

// What the played agent does and what it saw.
struct CAgentPlay {
  std::vector<CString> keys{u"agent-key"};
  DWORD dwStatus1 = 1;          // Status of the reply to the challenge
  int nForgedCount2 = -1;       // >= 0: "Count 2" of the reply to the response
  bool bPlainAfter = false;     // replies after the handshake in mode 2
  bool bSilentAfterHandshake = false;
  DWORD dwType = 0x8004;
  CStringArray astrOutput{u"{{OK done"};
  bool bBinding = false;        // answers the binding mark and binds
  bool bMarkLost = false;       // binds, but its answer is lost on the way
  DWORD dwStatus16 = 1, dwStatus15 = 1;
  CString strError16, strError15;
  CString strEchoFile;          // string 12 in the replies to 16 and 15
  DWORD dwDripOp = 0;           // the reply to this op goes a byte at a time
  int nDripMs = 0;

  std::mutex lock;
  std::vector<DWORD> ops;
  std::vector<BYTE> controllerChallenge;
  DWORD dwCount1 = 0, dwCount2 = 0;
  size_t nResponseBytes = 0;
  CStringArray astrScript, astrBatch, astrExecuted;
  CString strScriptFile;
};

// One agent connection on loopback, served on a thread of its own.
class CPlayedAgent {
 public:
  // Serves nConnections connections one after the other.
  explicit CPlayedAgent(CAgentPlay& play, int nConnections = 1) : m_play(play) {
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    SOCKADDR_IN a{};
    a.sin_family = AF_INET;
    a.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
    bind(m_listen, reinterpret_cast<const SOCKADDR*>(&a), sizeof a);
    listen(m_listen, 4);
    int n = sizeof a;
    getsockname(m_listen, reinterpret_cast<SOCKADDR*>(&a), &n);
    m_nPort = ntohs(a.sin_port);
    m_thread = std::thread([this, nConnections] {
      for (int i = 0; i < nConnections && !m_bStop; ++i) Serve();
    });
  }
  ~CPlayedAgent() {
    m_bStop = true;
    shutdown(m_listen, SD_BOTH);
    m_thread.join();
  }
  int Port() const { return m_nPort; }

 private:
  void Serve() {
    SOCKADDR_IN peer{};
    int n = sizeof peer;
    SOCKET s = accept(m_listen, reinterpret_cast<SOCKADDR*>(&peer), &n);
    if (!s.IsValid()) return;
    CAgentSocket sock(std::move(s));
    sock.SetTimeout(10000);
    const CHandshakeLabels labels;
    bool bBound = false;
    std::vector<BYTE> theirs, keyBlock;
    std::vector<BYTE> mine(64);
    FillSystemRandom(mine.data(), mine.size());
    for (;;) {
      CAgentMessage m;
      CWideText error;
      if (!m.Receive(sock, error)) return;
      const DWORD op = static_cast<DWORD>(m.GetBuffer()[12] | (m.GetBuffer()[13] << 8));
      {
        std::lock_guard<std::mutex> l(m_play.lock);
        m_play.ops.push_back(op);
      }
      CAgentMessage r;
      r.Reset(op);
      r.SetEncryption(m_play.bPlainAfter || op == OP_AUTH_CHALLENGE || op == OP_AUTH_RESPONSE ? ENCRYPT_BLOWFISH
                                                                                               : ENCRYPT_SESSION);
      if (op == OP_AUTH_CHALLENGE) {
        std::vector<BYTE> challenge = m.GetBytes(ARRAY_CHALLENGE);
        {
          std::lock_guard<std::mutex> l(m_play.lock);
          m_play.controllerChallenge = challenge;
        }
        std::vector<BYTE> block;
        for (const CString& k : m_play.keys) {
          std::vector<BYTE> e = EncipherChallenge(labels.strAgent, k, challenge);
          block.insert(block.end(), e.begin(), e.end());
        }
        r.AddNumber(NUMBER_STATUS, m_play.dwStatus1);
        if (!m_play.dwStatus1) r.AddString(STRING_ERROR, u"controller not known here");
        r.AddNumber(NUMBER_COUNT_1, static_cast<DWORD>(m_play.keys.size()));
        r.AddBytes(ARRAY_RESPONSE, block.data(), block.size());
        r.AddBytes(ARRAY_CHALLENGE, mine.data(), mine.size());
        bBound = m_play.bBinding && m.PaddingStartsWith(kBindingMark, sizeof kBindingMark);
        if (bBound && !m_play.bMarkLost) r.SetPaddingFiller(kBindingMark, sizeof kBindingMark);
        theirs = challenge;
        keyBlock = m.GetBytes(ARRAY_KEY);
      } else if (op == OP_AUTH_RESPONSE) {
        std::vector<BYTE> responses = m.GetBytes(ARRAY_RESPONSE);
        const DWORD dwB = m.GetNumber(NUMBER_COUNT_2);
        {
          std::lock_guard<std::mutex> l(m_play.lock);
          m_play.dwCount1 = m.GetNumber(NUMBER_COUNT_1);
          m_play.dwCount2 = dwB;
          m_play.nResponseBytes = responses.size();
        }
        DWORD dwC = 0;
        CString strMatched;
        for (size_t j = 0; j * 64 + 64 <= responses.size() && dwC == 0; ++j) {
          for (const CString& k : m_play.keys) {
            std::vector<BYTE> e = EncipherChallenge(labels.strController, k, mine);
            if (std::equal(e.begin(), e.end(), responses.begin() + static_cast<long>(j * 64))) {
              dwC = static_cast<DWORD>(j + 1);
              strMatched = k;
              break;
            }
          }
        }
        r.AddNumber(NUMBER_STATUS, dwC ? 1 : 0);
        r.AddNumber(NUMBER_COUNT_2, m_play.nForgedCount2 >= 0 ? static_cast<DWORD>(m_play.nForgedCount2) : dwC);
        if (dwC && dwB >= 1 && dwB <= m_play.keys.size()) {
          const CFingerprintSalts salts;
          if (bBound) {
            sock.SetSessionTexts(
                MakeBoundSessionText(salts, labels.strAgent, strMatched, theirs, mine, keyBlock),
                MakeBoundSessionText(salts, labels.strController, m_play.keys[dwB - 1], theirs, mine, keyBlock));
          } else {
            sock.SetSessionTexts(MakeSessionText(salts, labels.strAgent, strMatched),
                                 MakeSessionText(salts, labels.strController, m_play.keys[dwB - 1]));
          }
        }
        if (!Reply(sock, r, op)) return;
        if (m_play.bSilentAfterHandshake) {
          while (!m_bStop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return;
        }
        continue;
      } else if (op == OP_GET_PLATFORM) {
        r.AddNumber(NUMBER_TYPE, m_play.dwType);
      } else if (op == OP_SEND_SCRIPT) {
        std::lock_guard<std::mutex> l(m_play.lock);
        m.GetStringList(LIST_SCRIPT_INPUT, m_play.astrScript);
        m.GetStringList(LIST_DOS_INPUT, m_play.astrBatch);
        m_play.strScriptFile = m.GetString(STRING_SCRIPT_FILE_INPUT);
        r.AddNumber(NUMBER_STATUS, m_play.dwStatus16);
        if (!m_play.strError16.IsEmpty()) r.AddString(STRING_ERROR, m_play.strError16);
        if (!m_play.strEchoFile.IsEmpty()) r.AddString(STRING_SCRIPT_FILE_INPUT, m_play.strEchoFile);
      } else if (op == OP_EXECUTE_SCRIPT) {
        std::lock_guard<std::mutex> l(m_play.lock);
        m.GetStringList(LIST_SCRIPT_INPUT, m_play.astrExecuted);
        r.AddNumber(NUMBER_STATUS, m_play.dwStatus15);
        if (!m_play.strError15.IsEmpty()) r.AddString(STRING_ERROR, m_play.strError15);
        if (!m_play.strEchoFile.IsEmpty()) r.AddString(STRING_SCRIPT_FILE_INPUT, m_play.strEchoFile);
        r.AddStringList(LIST_SCRIPT_OUTPUT, m_play.astrOutput);
        r.AddStringList(LIST_SCRIPT_ERRORS, CStringArray{u"a warning"});
      }
      if (!Reply(sock, r, op)) return;
    }
  }

  // Sends the reply, a byte at a time for the drip-fed op.
  bool Reply(CAgentSocket& sock, CAgentMessage& r, DWORD op) {
    CWideText error;
    if (op != m_play.dwDripOp) return r.Send(sock, error) != FALSE;
    SOCKET a, b;
    if (CreateSocketPair(a, b) != 0) return false;
    CAgentSocket inner(std::move(a));
    inner.SetSessionTexts(CString(FromUtf8(std::string(sock.GetSendingText()))), CString());
    if (!sock.HasSendingText()) inner.ClearSessionTexts();
    if (!r.Send(inner, error)) return false;
    for (size_t i = 0; i < r.GetUsed() && !m_bStop; ++i) {
      BYTE c = 0;
      if (recv(b, reinterpret_cast<char*>(&c), 1, 0) != 1 || sock.Write(&c, 1) != 1) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(m_play.nDripMs));
    }
    return true;
  }

  CAgentPlay& m_play;
  SOCKET m_listen;
  int m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

class AgentSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CSecurityKeyStore store;
    for (UINT slot = 0; slot < CSecurityKeyStore::kSlots; ++slot) store.DeleteKey(CSecurityKeyStore::kControllerKeySet, slot);
    SetKeys({u"agent-key"});
    SetSetting(CControllerSettings::kAgentReplyTimeout, 5);
    SetSetting(CControllerSettings::kAgentConnectTimeout, 5);
    SetSetting(CControllerSettings::kVerbose, 1);
    m_log.MakePrivate(101);
    m_log.StartCapture(TRUE);
  }
  void SetKeys(const std::vector<CString>& keys) {
    CSecurityKeyStore store;
    CString strReason;
    UINT slot = 0;
    for (const CString& k : keys) ASSERT_EQ(store.SetKey(CSecurityKeyStore::kControllerKeySet, slot++, k, strReason), 0);
  }
  CRetryEntry Target(int nPort) {
    CRetryEntry e;
    e.m_strAddress = u"127.0.0.1";
    e.m_strLabel = u"Box";
    e.m_nPort = nPort;
    e.m_astrScript = {u"ChangePassword('alice', 'S3cret-pw');"};
    return e;
  }
  std::string Log() {
    std::string all;
    for (const CString& s : m_log.GetDetail()) all += ToUtf8(s) + "\n";
    return all;
  }

 public:
  CLogFile m_log;
  CAgentPlay m_play;
};

TEST_F(AgentSessionTest, ThirdKeyMatchesTheSecondResponseAndTheSessionRuns) {
  SetKeys({u"first", u"second", u"agent-key"});
  m_play.keys = {u"other", u"agent-key"};
  CPlayedAgent agent(m_play);
  const CRetryEntry target = Target(agent.Port());
  CAgentSession session(target);
  CString strError;
  ASSERT_TRUE(session.Distribute(m_log, FALSE, {u"S3cret-pw"}, strError)) << ToUtf8(strError);
  EXPECT_EQ(m_play.dwCount2, 2u);
  EXPECT_EQ(m_play.dwCount1, 3u);
  EXPECT_EQ(m_play.nResponseBytes, 3u * 64);
  // Mode-3 requests deciphered by the agent: the sending text was made from
  // the third key.
  EXPECT_EQ(m_play.ops, (std::vector<DWORD>{24, 25, 22, 16, 15}));
  EXPECT_EQ(m_play.astrExecuted, target.m_astrScript);
  EXPECT_EQ(session.GetScriptOutput(), CStringArray{u"{{OK done"});
  const std::string log = Log();
  const size_t connected = log.find("Agent: Box> Connected to 127.0.0.1:");
  const size_t secured = log.find("Agent: Box> Connection secured with MKAP");
  const size_t platform = log.find("Agent: Box> Platform is UNIX (LINUX)");
  const size_t executed = log.find("Agent: Box> Main Script executed");
  const size_t script = log.find("Agent: Box> Script");
  const size_t done = log.find("Agent: Box> Disconnected");
  EXPECT_TRUE(connected < secured && secured < platform && platform < executed && executed < script &&
              script < done)
      << log;
  EXPECT_EQ(log.find("DOS Script"), std::string::npos);
  EXPECT_EQ(log.find("S3cret-pw"), std::string::npos) << log;
}

TEST_F(AgentSessionTest, HandshakeFailures) {
  struct Case {
    const char* name;
    std::function<void(AgentSessionTest&)> setUp;
    const char* error;
    std::vector<DWORD> ops;
  } cases[] = {
      {"agent refuses", [](AgentSessionTest& t) { t.m_play.dwStatus1 = 0; },
       "Access denied: controller not known here", {24}},
      {"no keys",
       [](AgentSessionTest&) {
         for (UINT s = 0; s < 10; ++s) CSecurityKeyStore().DeleteKey(CSecurityKeyStore::kControllerKeySet, s);
       },
       "Access denied: no security keys defined", {24}},
      {"other keys", [](AgentSessionTest& t) { t.m_play.keys = {u"not ours"}; },
       "Access denied: security key mismatch", {24}},
      {"forged count 2", [](AgentSessionTest& t) { t.m_play.nForgedCount2 = 0; },
       "Access denied: no session key agreed", {24, 25}},
      {"plain replies", [](AgentSessionTest& t) { t.m_play.bPlainAfter = true; },
       "Reply in encryption mode 2 refused: the session requires mode 3", {24, 25, 22}},
      {"no known agent bit", [](AgentSessionTest& t) { t.m_play.dwType = 0x80; }, "Invalid agent type 0",
       {24, 25, 22}},
  };
  for (const Case& c : cases) {
    SetUp();
    m_play.ops.clear();
    m_play.keys = {u"agent-key"};
    m_play.dwStatus1 = 1;
    m_play.nForgedCount2 = -1;
    m_play.bPlainAfter = false;
    m_play.dwType = 0x8004;
    c.setUp(*this);
    CPlayedAgent agent(m_play);
    const CRetryEntry target = Target(agent.Port());
    CAgentSession session(target);
    CString strError;
    EXPECT_FALSE(session.Distribute(m_log, FALSE, {}, strError)) << c.name;
    EXPECT_EQ(ToUtf8(strError), c.error) << c.name;
    std::lock_guard<std::mutex> l(m_play.lock);
    EXPECT_EQ(m_play.ops, c.ops) << c.name;
  }
}

TEST_F(AgentSessionTest, PlatformTextsAndTestModeSendsButNeverRuns) {
  struct Case {
    DWORD dwType;
    const char* text;
  } cases[] = {{0x1002, "Windows 2000/NT (SUN Solaris)"}, {0x2, "Windows 2000/NT"}, {0x20, "<unknown>"}};
  for (const Case& c : cases) {
    m_play.ops.clear();
    m_play.dwType = c.dwType;
    CPlayedAgent agent(m_play);
    const CRetryEntry target = Target(agent.Port());
    CAgentSession session(target);
    CString strError;
    EXPECT_TRUE(session.Distribute(m_log, TRUE, {}, strError)) << ToUtf8(strError);
    EXPECT_EQ(ToUtf8(session.GetPlatformText()), c.text);
    std::lock_guard<std::mutex> l(m_play.lock);
    EXPECT_EQ(m_play.ops, (std::vector<DWORD>{24, 25, 22, 16})) << "test mode sends, never runs";
  }
  EXPECT_NE(Log().find("Testing, password not updated"), std::string::npos);
}

// Request 16 is put together while the agent answers the platform request,
// for the platform the agent had in its last session: whatever it reports
// this time, it gets that platform's script.
TEST_F(AgentSessionTest, EachSessionSendsTheScriptOfThePlatformReportedNow) {
  const fs::path dir = g_env->m_root / "platform-scripts";
  fs::create_directories(dir);
  for (int nIndex : {2, 4}) {
    const fs::path file = dir / ("common" + std::to_string(nIndex) + ".txt");
    std::ofstream(file) << "# common script " << nIndex << "\n";
    SetSetting(FormatText(CControllerSettings::kCommonFormat, nIndex), file.string());
  }
  const DWORD adwTypes[] = {0x8004, 0x8004, 0x2, 0x2, 0x8004};
  CPlayedAgent agent(m_play, static_cast<int>(std::size(adwTypes)));
  const CRetryEntry target = Target(agent.Port());
  for (DWORD dwType : adwTypes) {
    SCOPED_TRACE(dwType);
    m_play.dwType = dwType;
    CAgentSession session(target);
    CString strError;
    ASSERT_TRUE(session.Distribute(m_log, TRUE, {}, strError)) << ToUtf8(strError);
    std::lock_guard<std::mutex> l(m_play.lock);
    const bool bWindows = dwType == 0x2;
    EXPECT_EQ(m_play.astrScript,
              (CStringArray{bWindows ? u"# common script 4" : u"# common script 2", target.m_astrScript[0]}));
    EXPECT_EQ(m_play.astrBatch.size(), bWindows ? 20u : 0u);
  }
}

TEST_F(AgentSessionTest, WindowsBatchLineForLine) {
  const CRetryEntry target = Target(7261);
  CAgentSession session(target);
  session.BuildBatch();
  const CStringArray& b = session.GetBatch();
  ASSERT_EQ(b.size(), 20u);
  const std::string in = ToUtf8(session.GetFileName(4)), out = ToUtf8(session.GetFileName(5)),
                    err = ToUtf8(session.GetFileName(3));
  const std::string command = "TarvoxPerl  " + in + " 1> " + out + " 2> " + err;
  EXPECT_EQ(ToUtf8(b[0]), "ECHO OFF");
  EXPECT_EQ(ToUtf8(b[2]), "ECHO DOS Command file to run the PERL script " + in);
  EXPECT_EQ(ToUtf8(b[8]), "SET PERL5LIB=");
  EXPECT_EQ(ToUtf8(b[12]), "TarvoxPerl -v");
  EXPECT_EQ(ToUtf8(b[16]), "ECHO \"" + command + "\"");
  EXPECT_EQ(ToUtf8(b[17]), command);
  EXPECT_EQ(ToUtf8(b[19]), "ECHO Finished");
}

TEST_F(AgentSessionTest, SessionsNeverShareFileNamesAndChallengesDiffer) {
  const CRetryEntry target = Target(7261);
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) names.push_back(ToUtf8(CAgentSession(target).GetFileName(4)));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  std::vector<BYTE> first;
  for (int i = 0; i < 2; ++i) {
    m_play.ops.clear();
    CPlayedAgent agent(m_play);
    const CRetryEntry t = Target(agent.Port());
    CAgentSession session(t);
    CString strError;
    session.Distribute(m_log, TRUE, {}, strError);
    std::lock_guard<std::mutex> l(m_play.lock);
    if (i == 0) first = m_play.controllerChallenge;
    else EXPECT_NE(first, m_play.controllerChallenge) << "two handshakes in one second";
  }
}

TEST_F(AgentSessionTest, ConnectFailuresAndTimeLimits) {
  {
    const CRetryEntry target = Target(65616);
    CAgentSession session(target);
    CString strError;
    EXPECT_FALSE(session.Distribute(m_log, FALSE, {}, strError));
    EXPECT_EQ(ToUtf8(strError).rfind("Error establishing connection with 127.0.0.1:65616 - ", 0), 0u);
    EXPECT_TRUE(session.FailedBeforeSession());
  }
  {
    const CRefusingPort refusing;
    const CRetryEntry target = Target(refusing.Port());
    CAgentSession session(target);
    CString strError;
    EXPECT_FALSE(session.Distribute(m_log, FALSE, {}, strError));
    EXPECT_NE(ToUtf8(strError).find("Error establishing connection with 127.0.0.1:"), std::string::npos);
  }
  {
    SetSetting(CControllerSettings::kAgentReplyTimeout, 1);
    m_play.bSilentAfterHandshake = true;
    CPlayedAgent agent(m_play);
    const CRetryEntry target = Target(agent.Port());
    CAgentSession session(target);
    CString strError;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.Distribute(m_log, FALSE, {}, strError));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    CString strTimeout;
    GetSocketErrorText(WSAETIMEDOUT, strTimeout);
    EXPECT_EQ(strError, strTimeout);
  }
}

}  // namespace

namespace {

CString TimeoutText() {
  CString s;
  GetSocketErrorText(WSAETIMEDOUT, s);
  return s;
}

TEST_F(AgentSessionTest, DripFedRepliesEndWithinTheirLimits) {
  struct Case {
    const char* name;
    DWORD dwOp, dwReply, dwConnect;
    CString error;
  } cases[] = {
      {"reply to 22", OP_GET_PLATFORM, 1, 5, TimeoutText()},
      {"handshake reply", OP_AUTH_CHALLENGE, 5, 1, CString(u"Access denied: ") + TimeoutText()},
  };
  for (const Case& c : cases) {
    SetSetting(CControllerSettings::kAgentReplyTimeout, c.dwReply);
    SetSetting(CControllerSettings::kAgentConnectTimeout, c.dwConnect);
    m_play.dwDripOp = c.dwOp;
    m_play.nDripMs = 300;
    CPlayedAgent agent(m_play);
    const CRetryEntry target = Target(agent.Port());
    CAgentSession session(target);
    CString strError;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.Distribute(m_log, FALSE, {}, strError)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
    EXPECT_EQ(strError, c.error) << c.name;
  }
}

TEST_F(AgentSessionTest, RepliesToStoreAndRunFailByStatusErrorAndFileName) {
  struct Case {
    const char* name;
    std::function<void(CAgentPlay&)> setUp;
    bool bOk;
    const char* error;  // the start of the error text
    const char* log;    // a text the log must hold
  } cases[] = {
      {"16 Status 0", [](CAgentPlay& p) { p.dwStatus16 = 0; }, false,
       "Error sending script - the agent answered Status 0 and gave no reason", ""},
      {"15 Status 0 with a reason",
       [](CAgentPlay& p) {
         p.dwStatus15 = 0;
         p.strError15 = u"Perl ended with exit code 2";
       },
       false, "Error executing script - Perl ended with exit code 2", "a warning"},
      {"a warning of an agent that does not bind", [](CAgentPlay& p) { p.strError15 = u"disk nearly full"; }, true,
       "", "Warn ..: Agent: Box> the agent reported \"disk nearly full\" with Status 1; taken as done"},
      {"Error from a bound agent",
       [](CAgentPlay& p) {
         p.bBinding = true;
         p.strError15 = u"refused";
       },
       false, "Error executing script - refused", ""},
      {"a reply naming another session's file",
       [](CAgentPlay& p) { p.strEchoFile = u"CredFlow-00000001-0002-script-input.txt"; }, false,
       "Error sending script - the reply names the script file CredFlow-00000001-0002-script-input.txt, not this "
       "session's CredFlow-",
       ""},
  };
  for (const Case& c : cases) {
    SetUp();
    m_play.dwStatus16 = m_play.dwStatus15 = 1;
    m_play.strError15.Empty();
    m_play.strEchoFile.Empty();
    m_play.bBinding = false;
    c.setUp(m_play);
    CPlayedAgent agent(m_play);
    const CRetryEntry target = Target(agent.Port());
    CAgentSession session(target);
    CString strError;
    EXPECT_EQ(session.Distribute(m_log, FALSE, {}, strError) != FALSE, c.bOk) << c.name << ": " << ToUtf8(strError);
    EXPECT_EQ(ToUtf8(strError).rfind(c.error, 0), 0u) << c.name << ": " << ToUtf8(strError);
    if (*c.log) {
      std::string all = Log();
      for (const CString& l : m_log.GetSummary()) all += ToUtf8(l) + "\n";
      for (const CString& l : session.GetScriptErrors()) all += ToUtf8(l) + "\n";
      EXPECT_NE(all.find(c.log), std::string::npos) << c.name << "\n" << all;
    }
  }
}

TEST_F(AgentSessionTest, BindingWithAnAgentThatKnowsItAndOneThatDoesNot) {
  struct Case {
    const char* name;
    bool bAgentBinds;
    const char* required;
    bool bOk, bBound;
    const char* error;
    bool bMarkLost = false;
  } cases[] = {
      {"both bind", true, "", true, true, ""},
      // The agent's answer removed on the way: the two sides hold different
      // keys, and the first session message fails, never an unbound session.
      {"the agent's answer removed", true, "", false, false, "the agent closed the connection", true},
      {"agent does not know it, not required", false, "", true, false, ""},
      {"agent does not know it, required", false, "10.0.0.0/8 127.0.0.1", false, false,
       "Access denied: the agent did not announce session binding, which Settings strAgentsRequiringBinding "
       "requires"},
      {"required elsewhere", false, "10.0.0.0/8", true, false, ""},
  };
  for (const Case& c : cases) {
    SetSetting(CControllerSettings::kAgentsRequiringBinding, CString(FromUtf8(c.required)));
    m_play.ops.clear();
    m_play.bBinding = c.bAgentBinds;
    m_play.bMarkLost = c.bMarkLost;
    CPlayedAgent agent(m_play);
    const CRetryEntry target = Target(agent.Port());
    CAgentSession session(target);
    CString strError;
    EXPECT_EQ(session.Distribute(m_log, FALSE, {}, strError) != FALSE, c.bOk) << c.name << ": " << ToUtf8(strError);
    EXPECT_EQ(session.IsBound() != FALSE, c.bBound) << c.name;
    EXPECT_EQ(ToUtf8(strError).rfind(c.error, 0), 0u) << c.name << ": " << ToUtf8(strError);
  }
  SetSetting(CControllerSettings::kAgentsRequiringBinding, CString());
}

TEST_F(AgentSessionTest, AFloodOfOutputLinesIsCutWithALineThatSaysSo) {
  m_play.astrOutput.assign(CAgentSession::kMaxAgentLines + 5, u"x");
  CPlayedAgent agent(m_play);
  const CRetryEntry target = Target(agent.Port());
  CAgentSession session(target);
  CString strError;
  ASSERT_TRUE(session.Distribute(m_log, FALSE, {}, strError)) << ToUtf8(strError);
  ASSERT_EQ(session.GetScriptOutput().size(), CAgentSession::kMaxAgentLines + 1);
  EXPECT_EQ(ToUtf8(session.GetScriptOutput().back()), "(the agent returned 5 more lines, 10 bytes, that were left out)");
}

TEST_F(AgentSessionTest, MissingScriptFilesAreSkippedWithoutAMessage) {
  SetSetting(u"Settings strCustom4", CString(u"/nonexistent/custom.txt"));
  SetSetting(u"Settings strCommon4", CString(u"/nonexistent/Common_WINDOWS.txt"));
  m_play.dwType = 0x2;
  GetMainLog().SetVerbose(FALSE);
  GetMainLog().StartCapture(FALSE);
  CPlayedAgent agent(m_play);
  const CRetryEntry target = Target(agent.Port());
  CAgentSession session(target);
  CString strError;
  EXPECT_TRUE(session.Distribute(m_log, TRUE, {}, strError)) << ToUtf8(strError);
  EXPECT_EQ(m_play.astrScript, target.m_astrScript);
  for (const CString& l : GetMainLog().GetSummary()) EXPECT_EQ(ToUtf8(l).find("Error opening"), std::string::npos);
  EXPECT_FALSE(GetMainLog().IsVerbose());
  GetMainLog().StartCapture(FALSE);
  SetSetting(u"Settings strCustom4", CString());
  SetSetting(u"Settings strCommon4", CString());
}

}  // namespace
