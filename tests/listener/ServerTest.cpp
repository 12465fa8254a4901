// The listener in this process: a server on a free port, raw clients on
// loopback, and the log file it writes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "listener/AllowedClients.h"
#include "listener/ServerThread.h"
#include "log/LogFile.h"
#include "platform/Module.h"
#include "platform/Text.h"
#include "processing/LogonHelper.h"
#include "support/ControllerSettings.h"
#include "support/RegistryKey.h"
#include "tests/common/Settings.h"
#include "tests/listener/ListenerTestUtil.h"

namespace {

const std::string kValidBody =
    "@USERNAME alice\n@SYSTEM CORP\n@PASSWORD Secr3t-Pa55\n@TIMESTAMP 2026-12-18 10:11:12\n"
    "@HOSTNAME DC01\n@HOSTTYPE DC\n@HOSTUSER SYSTEM\n@CHANGE 1\n";

// The registry and TEMP of this test program: a folder of its own, chosen
// before the first registry use and removed when the program ends.
class CRegistryDir {
 public:
  CRegistryDir() {
    char tmpl[] = "/tmp/credflow-listener-reg-XXXXXX";
    if (!mkdtemp(tmpl) || mkdir((std::string(tmpl) + "/temp").c_str(), 0700) != 0) return;
    m_dir = tmpl;
    SetEnv(u"CREDFLOW_REGISTRY", FromUtf8(m_dir + "/registry.reg"));
    SetEnv(u"TEMP", FromUtf8(m_dir + "/temp"));
  }
  ~CRegistryDir() {
    std::error_code ec;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
  }
  const std::string& Dir() const { return m_dir; }

 private:
  std::string m_dir;
};

const std::string& RegistryDir() {
  static const CRegistryDir dir;
  return dir.Dir();
}

// Whether the file open as fd holds the text, read with plain reads only.
bool LogFileHolds(int fd, std::string_view text) {
  static char buffer[1 << 16];
  const ssize_t n = pread(fd, buffer, sizeof buffer, 0);
  return n > 0 && std::string_view(buffer, static_cast<size_t>(n)).find(text) != std::string_view::npos;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(RegistryDir().empty());
    SetSetting(SETTING_ALLOWED_CLIENTS, CString());
    SetSetting(CControllerSettings::kVerbose, 0);
    SetSetting(CControllerSettings::kReceiveTimeout, 0);
    SetSetting(CControllerSettings::kRefusedReceiveTimeout, 0);
    SetSetting(CControllerSettings::kMaxConnections, 0);
    SetSetting(CControllerSettings::kMaxConnectionsPerAddress, 0);
    char tmpl[] = "/tmp/credflow-listener-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_strDir = tmpl;
    m_strLog = m_strDir + "/test.log";
    GetMainLog().SetTraceLevel(TraceLevel());
    ASSERT_TRUE(GetMainLog().OpenInFolder(FromUtf8(m_strDir), FALSE, TRUE, TRUE, u"test.log", u"", u""));
    SetConnectionCounter(100);
  }
  void TearDown() override {
    m_pServer.reset();
    GetMainLog().Close();
    GetMainLog().SetTraceLevel(0);
    std::string cmd = "rm -rf '" + m_strDir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  virtual int TraceLevel() const { return 0; }

  UINT Start() {
    m_pServer = std::make_unique<CServerThread>(0);
    EXPECT_TRUE(m_pServer->StartServer());
    return m_pServer->GetBoundPort();
  }
  // Stops the server (every block is in the file then) and reads the log.
  std::string StopAndReadLog() {
    if (m_pServer) {
      m_pServer->CloseListenSocket();
      m_pServer.reset();
    }
    std::ifstream f(m_strLog, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Waits up to a minute for the number of live connection threads to
  // become n (threads start and end a moment after their clients); the
  // number then.
  int WaitForLive(int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (m_pServer->LiveThreadCount() != n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return m_pServer->LiveThreadCount();
  }
  Reply Exchange(const PacketBytes& packet) {
    RawClient c;
    EXPECT_TRUE(c.Connect(m_pServer->GetBoundPort()));
    EXPECT_TRUE(c.Send(packet));
    return c.Receive();
  }

  std::string m_strDir;
  std::string m_strLog;
  std::unique_ptr<CServerThread> m_pServer;
};

TEST_F(ServerTest, AcceptedRequestIsAnsweredOkAndLoggedAsBlockOne) {
  Start();
  Reply r = Exchange(MakeRequest(kValidBody, 0));
  ASSERT_TRUE(r.bReceived);
  EXPECT_TRUE(r.bValid);
  EXPECT_EQ(r.dwFlags, PACKET_REPLY_ACCEPTED);
  EXPECT_EQ(r.strText, "OK");
  EXPECT_EQ(r.strBody, std::string("OK") + std::string(PACKET_BODY_SIZE - 2, '\0'));
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("[0001] Time ..: 2026-12-18 10:11:12: From alice on CORP...\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[0001] @@ 2026-12-18 10:11:12: From alice on CORP, No Check\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[0001] Disconnection with : 127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(log.find("Secr3t-Pa55"), std::string::npos);
  EXPECT_EQ(log.find("[0002]"), std::string::npos);
}

TEST_F(ServerTest, RefusalsCarryTheirReason) {
  Start();
  PacketBytes wrongMagic = MakeRequest(kValidBody, 0);
  wrongMagic[4] = 0x11;
  wrongMagic[19] = 0x99;
  PacketBytes badChecksum = MakeRequest(kValidBody, 0);
  badChecksum[PACKET_OFFSET_CHECKSUM] ^= 0x40;
  struct Case {
    const char* name;
    PacketBytes packet;
    std::string text;
  } cases[] = {
      {"wrong magic", wrongMagic, "Message header is invalid, 54617211 6F782020 43726564 996C6F77"},
      {"changed checksum", badChecksum, "Message is invalid (not all required fields are present)"},
      {"no system", MakeRequest("@USERNAME alice\n@PASSWORD x\n", 0),
       "Message is invalid (not all required fields are present)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Exchange(c.packet);
    ASSERT_TRUE(r.bReceived);
    EXPECT_TRUE(r.bValid);
    EXPECT_EQ(r.dwFlags, PACKET_REPLY_REJECTED);
    EXPECT_EQ(r.strText, c.text);
  }
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("[0001] Message header is invalid, 54617211 6F782020 43726564 996C6F77\r\n"), std::string::npos);
  EXPECT_NE(log.find("[0002] Message is invalid (not all required fields are present)\r\n"), std::string::npos);
  EXPECT_NE(log.find("[0003] Message is invalid"), std::string::npos);
}

TEST_F(ServerTest, FlagsChooseTheCheck) {
  // No domain answers for CORP (an empty user file), and new passwords are
  // not validated (the setting is off): the old-password check refuses, the
  // new password is accepted unchecked.
  const std::string strUsers = m_strDir + "/no-users";
  std::ofstream(strUsers).close();
  setenv("NTLM_USER_FILE", strUsers.c_str(), 1);
  setenv("CREDFLOW_NTLM_HELPER", CREDFLOW_MODULE_DIR "/credflow-ntlm", 1);
  SetSetting(CControllerSettings::kValidation, 0);
  Start();
  struct Case {
    DWORD dwFlags;
    DWORD dwReply;
    const char* pszText;
  } cases[] = {
      {PACKET_OLD_PASSWORD, PACKET_REPLY_REJECTED, "Invalid or unreachable domain"},
      {PACKET_NEW_PASSWORD, PACKET_REPLY_ACCEPTED, "OK"},
  };
  for (const Case& c : cases) {
    Reply r = Exchange(MakeRequest(kValidBody, c.dwFlags));
    ASSERT_TRUE(r.bReceived);
    EXPECT_EQ(r.dwFlags, c.dwReply) << c.dwFlags;
    EXPECT_EQ(r.strText, c.pszText) << c.dwFlags;
  }
  StopLogonHelpers();
  unsetenv("NTLM_USER_FILE");
  unsetenv("CREDFLOW_NTLM_HELPER");
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("[0001] @@ 2026-12-18 10:11:12: From alice on CORP, Validate Old Password"), std::string::npos);
  EXPECT_NE(log.find("[0002] @@ 2026-12-18 10:11:12: From alice on CORP, Forward New Password"), std::string::npos);
  EXPECT_NE(log.find("[0002] Validation disabled"), std::string::npos);
  EXPECT_EQ(log.find("Secr3t-Pa55"), std::string::npos);
}

TEST_F(ServerTest, PacketInPiecesIsServedAndOneBytePerReadIsCutAfterForty) {
  Start();
  {
    // Three pieces: served as a whole.
    RawClient c;
    ASSERT_TRUE(c.Connect(m_pServer->GetBoundPort()));
    PacketBytes p = MakeRequest(kValidBody, 0);
    ASSERT_TRUE(c.Send(p.data(), 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(c.Send(p.data() + 10, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(c.Send(p.data() + 2010, PACKET_SIZE - 2010));
    Reply r = c.Receive();
    EXPECT_EQ(r.strText, "OK");
  }
  {
    // One byte per read: after 40 reads the handler goes on with 40 bytes,
    // magic complete, body not.
    RawClient c;
    ASSERT_TRUE(c.Connect(m_pServer->GetBoundPort()));
    PacketBytes p = MakeRequest(kValidBody, 0);
    Reply r;
    for (size_t i = 0; i < PACKET_SIZE; ++i) {
      if (!c.Send(p.data() + i, 1)) break;
      // A pause after each byte, so that every read gets one byte; bytes
      // keep coming until the reply does, so that reads that got more than
      // one byte on a loaded machine still reach the forty.
      CSocketSet readSet;
      readSet.Set(c.Socket());
      const TIMEVAL pause{0, 15000};
      if (select(0, &readSet, nullptr, nullptr, &pause) != 0) break;
    }
    r = c.Receive();
    ASSERT_TRUE(r.bReceived);
    EXPECT_EQ(r.dwFlags, PACKET_REPLY_REJECTED);
    EXPECT_EQ(r.strText, "Message is invalid (not all required fields are present)");
  }
}

TEST_F(ServerTest, SilentClientDoesNotHoldUpOthers) {
  Start();
  RawClient silent;
  ASSERT_TRUE(silent.Connect(m_pServer->GetBoundPort()));
  const PacketBytes p = MakeRequest(kValidBody, 0);
  int nServed = 0;
  for (int i = 0; i < 500; ++i) {
    if (Exchange(p).strText == "OK") ++nServed;
  }
  EXPECT_EQ(nServed, 500);
  // The last clients' threads end soon after their replies (on a loaded
  // machine a thread may wait seconds to be scheduled again); the silent one
  // stays.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (m_pServer->LiveThreadCount() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(m_pServer->LiveThreadCount(), 1);
  // Stopping does not wait for the silent client.
  const auto t0 = std::chrono::steady_clock::now();
  StopAndReadLog();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

TEST_F(ServerTest, ClientThatSendsNothingLeavesOnlyItsClosingLines) {
  Start();
  {
    RawClient c;
    ASSERT_TRUE(c.Connect(m_pServer->GetBoundPort()));
    c.Close();
  }
  // The next client shows the first one is done.
  EXPECT_EQ(Exchange(MakeRequest(kValidBody, 0)).strText, "OK");
  const std::string log = StopAndReadLog();
  EXPECT_EQ(log.find("[0001] Message"), std::string::npos);
  EXPECT_EQ(log.find("[0001] Error"), std::string::npos);
  EXPECT_NE(log.find("[0002] Time ..: 2026-12-18"), std::string::npos);
}

TEST_F(ServerTest, StopEndsTheServerThreadWithoutWaitingForTheTimeout) {
  Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = std::chrono::steady_clock::now();
  m_pServer->CloseListenSocket();
  m_pServer.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(ServerTest, CounterWrapsAfterNineThousand) {
  SetConnectionCounter(8999);
  Start();
  EXPECT_EQ(Exchange(MakeRequest(kValidBody, 0)).strText, "OK");  // 9000: block 8900
  EXPECT_EQ(Exchange(MakeRequest(kValidBody, 0)).strText, "OK");  // reset, 101: block 1
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("[8900] Time ..: 2026"), std::string::npos);
  EXPECT_NE(log.find("[0001] Time ..: 2026"), std::string::npos);
}

TEST_F(ServerTest, PortInUseIsReportedWithTheSocketErrorLines) {
  const UINT nPort = Start();
  CServerThread second(nPort);
  EXPECT_FALSE(second.StartServer());
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("WSAError : Socket Bind failure.\r\n"
                     "WSAError : Error code = 10048\r\n"
                     "WSAError : Error text = Address already in use.\r\n"),
            std::string::npos)
      << log;
}

TEST_F(ServerTest, FullLoggingShowsTheDetailLinesWithThePasswordMasked) {
  SetSetting(CControllerSettings::kVerbose, 1);
  Start();
  EXPECT_EQ(Exchange(MakeRequest(kValidBody, 0)).strText, "OK");
  const std::string log = StopAndReadLog();
  for (const char* line : {"[0001] Info ..: Full logging enabled\r\n", "[0001] System ......: CORP\r\n",
                           "[0001] Username ....: alice\r\n", "[0001] Password ....: ########\r\n",
                           "[0001] Change/set ..: Change\r\n", "[0001] Hostuser ....: SYSTEM\r\n[0001] \r\n",
                           "[0001] Connection accepted from : 127.0.0.1\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("Secr3t-Pa55"), std::string::npos);
}

TEST_F(ServerTest, ClientsOutsideTheAllowedAddressesAreRefused) {
  const UINT nPort = Start();
  struct Case {
    const char16_t* setting;
    const char* source;
    std::string text;
  } cases[] = {
      {u"127.0.0.1", "127.0.0.2", "Client address 127.0.0.2 is not allowed"},
      {u"127.0.0.1", "127.0.0.1", "OK"},
      {u"", "127.0.0.2", "OK"},  // empty: the loopback network
      {u"10.0.0.0/8", "127.0.0.1", "Client address 127.0.0.1 is not allowed"},
      {u"10.0.0.0/8, 127.0.0.0/30", "127.0.0.3", "OK"},
      {u"*", "127.0.0.9", "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    SetSetting(SETTING_ALLOWED_CLIENTS, CString(c.setting));  // read at every connection
    RawClient client;
    ASSERT_TRUE(client.Connect(nPort, c.source));
    ASSERT_TRUE(client.Send(MakeRequest(kValidBody, 0)));
    Reply r = client.Receive();
    ASSERT_TRUE(r.bReceived);
    EXPECT_EQ(r.strText, c.text);
    EXPECT_EQ(r.dwFlags, c.text == "OK" ? PACKET_REPLY_ACCEPTED : PACKET_REPLY_REJECTED);
  }
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("[0001] Error .: Client address 127.0.0.2 is not allowed\r\n"), std::string::npos) << log;
  // A refused request is not processed.
  EXPECT_EQ(log.find("[0001] Time ..: 2026-12-18 10:11:12"), std::string::npos);
  EXPECT_NE(log.find("[0002] Time ..: 2026-12-18 10:11:12"), std::string::npos);
}

TEST_F(ServerTest, AcceptFailingForWantOfDescriptorsIsReportedAndServingGoesOn) {
  Start();
  // The server's start-up thread has done its work: a thread starting while
  // no descriptor is left trips the sanitizers' own checks.
  const auto started = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!m_pServer->HasResumedAcceptedRequests() && std::chrono::steady_clock::now() < started) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(m_pServer->HasResumedAcceptedRequests());
  RawClient c;
  ASSERT_TRUE(c.Open());
  const int nLogFile = open(m_strLog.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(nLogFile, 0);
  // No descriptor is left for the server's accept while the limit is down.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int nLowest = dup(0);
  ASSERT_GE(nLowest, 0);
  close(nLowest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(nLowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_TRUE(c.Connect(m_pServer->GetBoundPort()));
  // The limit stays down until the failed accept is in the log, read through
  // a descriptor opened before with plain reads (the sanitizers' checks of
  // objects need descriptors of their own), and then until a retry pass has
  // run: the client waiting in the backlog must not keep them from running.
  const DWORD dwPasses = m_pServer->GetRetryPassCount();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((!LogFileHolds(nLogFile, "Error accepting connection.") || m_pServer->GetRetryPassCount() == dwPasses) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool bPassRan = m_pServer->GetRetryPassCount() != dwPasses;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  close(nLogFile);
  EXPECT_TRUE(bPassRan);
  // The request goes out only once descriptors are back, so that nothing but
  // the accept runs short of them (the sanitizers' own checks need some too).
  ASSERT_TRUE(c.Send(MakeRequest(kValidBody, 0)));
  EXPECT_EQ(c.Receive().strText, "OK");
  EXPECT_EQ(Exchange(MakeRequest(kValidBody, 0)).strText, "OK");
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("WSAError : Error accepting connection.\r\nWSAError : Error code = 10024\r\n"),
            std::string::npos)
      << log;
  // Five seconds of failures at a few a second: the first is written, the
  // rest wait for the next report a minute later.
  EXPECT_EQ(Count(log, "Error accepting connection."), 1u) << log;
}

TEST_F(ServerTest, SilentClientsAreClosedAtTheirTimeLimit) {
  // A refused client has the shorter time: it is closed while an allowed one
  // that sends nothing either is still waited for.
  SetSetting(CControllerSettings::kReceiveTimeout, 30);
  SetSetting(CControllerSettings::kRefusedReceiveTimeout, 1);
  SetSetting(SETTING_ALLOWED_CLIENTS, CString(u"127.0.0.1"));
  const UINT nPort = Start();
  RawClient allowed;
  ASSERT_TRUE(allowed.Connect(nPort));
  RawClient refused;
  ASSERT_TRUE(refused.Connect(nPort, "127.0.0.2"));
  EXPECT_TRUE(refused.ClosedUnanswered());
  // Its thread ends a moment after the close.
  EXPECT_EQ(WaitForLive(1), 1);

  // The allowed client's limit, for a client that sends part of its request.
  SetSetting(CControllerSettings::kReceiveTimeout, 1);
  RawClient partial;
  ASSERT_TRUE(partial.Connect(nPort));
  const PacketBytes p = MakeRequest(kValidBody, 0);
  ASSERT_TRUE(partial.Send(p.data(), 100));
  EXPECT_TRUE(partial.ClosedUnanswered());

  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("[0002] Error .: Client address 127.0.0.2 is not allowed\r\n"
                     "[0002] Error .: No request received within 1 seconds; connection closed\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[0003] Error .: No request received within 1 seconds; connection closed\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[0003] Disconnection with : 127.0.0.1\r\n"), std::string::npos) << log;
}

TEST_F(ServerTest, ClientsPastTheConnectionLimitAreClosedAtOnceAndCountedInOneLine) {
  SetSetting(CControllerSettings::kMaxConnections, 2);
  const UINT nPort = Start();
  RawClient held[2];
  for (RawClient& c : held) ASSERT_TRUE(c.Connect(nPort));
  ASSERT_EQ(WaitForLive(2), 2);
  for (int i = 0; i < 3; ++i) {
    RawClient extra;
    ASSERT_TRUE(extra.Connect(nPort));
    EXPECT_TRUE(extra.ClosedUnanswered()) << i;
  }
  // A place that comes free is taken by the next client.
  held[0].Close();
  EXPECT_EQ(WaitForLive(1), 1);
  EXPECT_EQ(Exchange(MakeRequest(kValidBody, 0)).strText, "OK");

  const std::string log = StopAndReadLog();
  // The first is written at once; the two after it wait for the minute.
  EXPECT_NE(log.find("Warn ..: Connection limit of 2 reached: 1 new connection(s) closed at once\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(Count(log, "Connection limit of"), 1u) << log;
}

TEST_F(ServerTest, ClientsThatAreNotAllowedNeverTurnAnAllowedOneAway) {
  // A flood from an address that is not allowed: its connections stay until
  // their refusal's time runs out, and they count only against a limit of
  // their own, never against the clients' limit.
  SetSetting(SETTING_ALLOWED_CLIENTS, u"127.0.0.1 127.0.0.3");
  SetSetting(CControllerSettings::kMaxConnections, 4);
  SetSetting(CControllerSettings::kRefusedReceiveTimeout, 30);
  const UINT nPort = Start();
  constexpr DWORD kFlood = CServerThread::kMaxRefusedConnections;
  std::vector<RawClient> flood(kFlood + 3);
  for (RawClient& c : flood) ASSERT_TRUE(c.Connect(nPort, "127.0.0.2"));
  ASSERT_EQ(WaitForLive(static_cast<int>(kFlood)), static_cast<int>(kFlood));
  // The flood past its limit is closed at once.
  EXPECT_TRUE(flood.back().ClosedUnanswered());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Exchange(MakeRequest(kValidBody, 0)).strText, "OK") << i;

  // One allowed address may hold only its share.
  SetSetting(CControllerSettings::kMaxConnectionsPerAddress, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the limits are read once a second
  RawClient held[2];
  for (RawClient& c : held) ASSERT_TRUE(c.Connect(nPort, "127.0.0.1"));
  ASSERT_EQ(WaitForLive(static_cast<int>(kFlood) + 2), static_cast<int>(kFlood) + 2);
  RawClient third;
  ASSERT_TRUE(third.Connect(nPort, "127.0.0.1"));
  EXPECT_TRUE(third.ClosedUnanswered());
  RawClient other;
  ASSERT_TRUE(other.Connect(nPort, "127.0.0.3"));
  ASSERT_TRUE(other.Send(MakeRequest(kValidBody, 0)));
  EXPECT_EQ(other.Receive().strText, "OK");

  for (RawClient& c : flood) c.Close();
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("Warn ..: 1 connection(s) of clients that are not allowed closed at once: 64 of them are being "
                     "refused already\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Warn ..: Connection limit of 2 per address reached (last by 127.0.0.1): 1 new connection(s) "
                     "closed at once\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Connection limit of 4 reached"), std::string::npos) << log;
  SetSetting(CControllerSettings::kMaxConnectionsPerAddress, 0);
}

class TracingServerTest : public ServerTest {
  int TraceLevel() const override { return 9; }
};

TEST_F(TracingServerTest, TracesFollowTheExchange) {
  Start();
  EXPECT_EQ(Exchange(MakeRequest(kValidBody, 0)).strText, "OK");
  const std::string log = StopAndReadLog();
  for (const char* line : {"TRACE (4) : Socket ", "TRACE (4) : Get local socket name status 0",
                           "[0001] TRACE (1) : ProcessConnection()", "[0001] TRACE (9) : Message received: 4132 bytes",
                           "[0001] TRACE (9) : Message header is valid", "[0001] TRACE (1) : Reply: sanity 4 ..: 466C6F77",
                           "[0001] TRACE (4) : Closing thread @"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_NE(log.find("bound to port 0\r\n"), std::string::npos);
}

}  // namespace
