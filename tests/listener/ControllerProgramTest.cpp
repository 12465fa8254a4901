// The controller program in console mode on a free port, served by
// credflow-admin notify and by a raw client, as an administrator would try it.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "ProductVersion.h"
#include "platform/Text.h"
#include "tests/listener/ListenerTestUtil.h"
#include "tests/common/ControllerRun.h"

namespace {

using namespace std::chrono_literals;

// A loopback port on which nobody listens for as long as the object lives:
// it is bound to a socket that never listens, so connections to it are
// refused and no other program can take it meanwhile.
class CRefusingPort {
 public:
  CRefusingPort() : m_socket(socket(AF_INET, SOCK_STREAM, 0)) {
    SOCKADDR_IN a{};
    a.sin_family = AF_INET;
    a.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
    int n = sizeof a;
    if (bind(m_socket, reinterpret_cast<const SOCKADDR*>(&a), sizeof a) == 0 &&
        getsockname(m_socket, reinterpret_cast<SOCKADDR*>(&a), &n) == 0) {
      m_nPort = ntohs(a.sin_port);
    }
  }
  UINT Port() const { return m_nPort; }

 private:
  SOCKET m_socket;
  UINT m_nPort = 0;
};

struct CommandResult {
  int nExit;
  std::string strOutput;
};

CommandResult RunCommand(const std::string& cmd) {
  CommandResult r{-1, ""};
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) r.strOutput += buf;
  const int status = pclose(p);
  r.nExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class ControllerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_run.WriteConfig("append 1\nconsole 1\nlogfile 1\n");
    m_run.WriteSettings({"\"Settings m_nVerbose\"=dword:00000001", "\"Settings strAllowedClients\"=\"127.0.0.1\""});
    m_run.Start({"-debug"});
    m_nPort = static_cast<UINT>(m_run.WaitUntilListening());
    ASSERT_NE(m_nPort, 0u) << m_run.OutputText();
  }

  CommandResult Notify(const std::string& options, const std::string& password = "Secr3t-Pa55") {
    return RunCommand("printf '%s\\n' '" + password + "' | '" + (m_run.Module() / "credflow-admin").string() +
                      "' notify --port " + std::to_string(m_nPort) + " " + options);
  }

  UINT m_nPort = 0;
  CControllerRun m_run;
};

TEST_F(ControllerProgramTest, ServesClientsLogsBlocksAndStopsAtOnce) {
  CommandResult accepted = Notify("--user alice --system CORP --host-name WS01 --timestamp '2026-12-18 09:00:00'");
  EXPECT_EQ(accepted.nExit, 0) << accepted.strOutput;
  EXPECT_EQ(accepted.strOutput, "accepted: OK\n");

  CommandResult refused = Notify("--user alice --system CORP --source 127.0.0.2");
  EXPECT_EQ(refused.nExit, 1) << refused.strOutput;
  EXPECT_EQ(refused.strOutput, "rejected: Client address 127.0.0.2 is not allowed\n");

  PacketBytes wrongMagic = MakeRequest("@USERNAME a\n@SYSTEM b\n", 0);
  wrongMagic[8] = 0;
  RawClient raw;
  ASSERT_TRUE(raw.Connect(m_nPort));
  ASSERT_TRUE(raw.Send(wrongMagic));
  Reply r = raw.Receive();
  EXPECT_EQ(r.dwFlags, PACKET_REPLY_REJECTED);
  EXPECT_EQ(r.strText, "Message header is invalid, 54617256 6F782000 43726564 466C6F77");

  const CRefusingPort nobody;
  ASSERT_NE(nobody.Port(), 0u);
  CommandResult noServer = RunCommand("'" + (m_run.Module() / "credflow-admin").string() +
                                      "' notify --no-password --user a --system b --port " +
                                      std::to_string(nobody.Port()));
  EXPECT_EQ(noServer.nExit, 2) << noServer.strOutput;
  EXPECT_NE(noServer.strOutput.find("10061 Connection refused."), std::string::npos) << noServer.strOutput;

  CommandResult onCommandLine = Notify("--user a --system b --password Secr3t-Pa55");
  EXPECT_EQ(onCommandLine.nExit, 2);

  // Typed on a UTF-8 terminal, sent in the clients' code page.
  CommandResult accented = Notify("--user 'jörg' --system CORP");
  EXPECT_EQ(accented.nExit, 0) << accented.strOutput;

  std::this_thread::sleep_for(100ms);  // the raw client's block reaches the file
  m_run.Signal(SIGINT);
  EXPECT_EQ(m_run.Wait(3s), 0) << m_run.OutputText();

  const std::string log = CControllerRun::ReadText(m_run.Module() / "KOR CredFlow Logfile.txt");
  for (const char* line : {"[0001] Time ..: 2026-12-18 09:00:00: From alice on CORP...\r\n",
                           "[0001] Password ....: ########\r\n", "[0001] Hostname ....: WS01\r\n",
                           ": From jörg on CORP...\r\n",
                           "[0002] Error .: Client address 127.0.0.2 is not allowed\r\n",
                           "[0003] Message header is invalid, 54617256 6F782000 43726564 466C6F77\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The password appears nowhere: not in the log, the console or any file.
  EXPECT_EQ(m_run.AllFilesText().find("Secr3t-Pa55"), std::string::npos);

  // The start and the stop, each one line with the time, the version and
  // the pid or the reason.
  const std::string strVersion = ToUtf8(CString(kProductVersion));
  const std::string strDate = R"(\d\d-[A-Z][a-z]+-\d{4} \d\d:\d\d:\d\d)";
  EXPECT_TRUE(std::regex_search(log, std::regex("\r\nStart \\.: " + strDate + ": KOR CredFlow Controller " +
                                                strVersion + " \\(pid \\d+\\) listening on 0\\.0\\.0\\.0:" +
                                                std::to_string(m_nPort) + "\r\n")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("\r\nStop \\.\\.: " + strDate + ": KOR CredFlow Controller " +
                                                strVersion + " stopped: Ctrl\\+C on the console\r\n")))
      << log;
  // The console shows a connection's lines once, as the file does.
  const std::string console = m_run.OutputText();
  const std::string strFirst = "0001> Time ..: 2026-12-18 09:00:00: From alice on CORP...\n";
  const size_t at = console.find(strFirst);
  EXPECT_NE(at, std::string::npos) << console;
  EXPECT_EQ(console.find(strFirst, at + 1), std::string::npos) << console;
}

// A start-up options file with a malformed value: the controller does not
// start, says which line on standard error and exits 1.
TEST(ControllerStart, BadOptionsFileStopsTheStartWithItsLine) {
  const struct {
    const char* config;
    const char* line;
  } cases[] = {
      {"port 72a0\n", "line 2: port '72a0' is not a port number (0 to 65535)"},
      {"port 70000\n", "line 2: port '70000' is not a port number (0 to 65535)"},
      {"# comment\nconsole yes\n", "line 3: console 'yes' is not 1, 0, true or false"},
      {"debug high\n", "line 2: debug 'high' is not a number"},
  };
  for (const auto& c : cases) {
    CControllerRun run;
    run.WriteConfig(c.config);
    EXPECT_EQ(run.Run({"-debug"}), 1) << c.config;
    const std::string out = run.OutputText();
    EXPECT_EQ(out, "credflow-controller: " + (run.Module() / "credflow-controller.cfg").string() + " " + c.line + "\n")
        << c.config;
  }
  // Unknown words stay ignored, as before.
  CControllerRun run;
  run.WriteConfig("colour blue\n");
  run.Start({"-debug"});
  EXPECT_NE(run.WaitUntilListening(), 0) << run.OutputText();
}

// A controller of the test's own, on loopback, that reads one request and
// answers it, so that the fields credflow-admin sends can be read as sent.
class CRecordingController {
 public:
  CRecordingController() : m_listen(socket(AF_INET, SOCK_STREAM, 0)) {
    SOCKADDR_IN a{};
    a.sin_family = AF_INET;
    a.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
    int n = sizeof a;
    if (bind(m_listen, reinterpret_cast<const SOCKADDR*>(&a), sizeof a) == 0 && listen(m_listen, 4) == 0 &&
        getsockname(m_listen, reinterpret_cast<SOCKADDR*>(&a), &n) == 0)
      m_nPort = ntohs(a.sin_port);
    // The wait for the connection (and for each read) is bounded.
    const DWORD dwTimeout = 20000;
    setsockopt(m_listen, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof dwTimeout);
  }
  UINT Port() const { return m_nPort; }
  // Accepts one connection and reads its request; false when none came.
  bool Serve(PacketBytes& request) {
    SOCKET s = accept(m_listen, nullptr, nullptr);
    if (!s.IsValid()) return false;
    size_t n = 0;
    while (n < request.size()) {
      int k = recv(s, reinterpret_cast<char*>(request.data()) + n, static_cast<int>(request.size() - n), 0);
      if (k <= 0) return false;
      n += static_cast<size_t>(k);
    }
    PacketBytes reply{};
    CNotificationPacket::Build(reply.data(), "OK", 3, PACKET_REPLY_ACCEPTED, 1766000000, 1);
    return send(s, reinterpret_cast<const char*>(reply.data()), static_cast<int>(reply.size()), 0) ==
           static_cast<int>(reply.size());
  }

 private:
  SOCKET m_listen;
  UINT m_nPort = 0;
};

TEST(NotifyProgram, FieldsAndPasswordAreSentInWindows1252AndWhatItCannotHoldIsRefused) {
  const std::string admin = (fs::path(CREDFLOW_MODULE_DIR) / "credflow-admin").string();
  CRecordingController controller;
  ASSERT_NE(controller.Port(), 0u);
  const std::string port = " --port " + std::to_string(controller.Port());

  PacketBytes request{};
  std::thread server([&] { controller.Serve(request); });
  CommandResult sent = RunCommand("printf '%s\\n' 'Wörter€1' | '" + admin + "' notify" + port +
                                  " --user 'jörg' --system 'MÜNCHEN' --host-name 'PC-Grüße' --host-user 'josé'"
                                  " --host-type 'Wïn' --timestamp '18. März'");
  server.join();
  EXPECT_EQ(sent.nExit, 0) << sent.strOutput;
  CNotificationPacket packet(request.data(), TRUE);
  ASSERT_TRUE(packet.m_bValid);
  EXPECT_EQ(ToUtf8(packet.GetUserName()), "jörg");
  EXPECT_EQ(ToUtf8(packet.GetSystem()), "MÜNCHEN");
  EXPECT_EQ(ToUtf8(packet.GetPassword()), "Wörter€1");
  EXPECT_EQ(ToUtf8(packet.GetHostName()), "PC-Grüße");
  EXPECT_EQ(ToUtf8(packet.GetHostUser()), "josé");
  EXPECT_EQ(ToUtf8(packet.GetHostType()), "Wïn");
  EXPECT_EQ(ToUtf8(packet.GetTimestamp()), "18. März");
  // One byte a character ("ö" 0xF6, "€" 0x80), in the body the packet
  // deciphered in place.
  const std::string body(reinterpret_cast<const char*>(request.data() + PACKET_OFFSET_BODY), PACKET_BODY_SIZE);
  EXPECT_NE(body.find("@USERNAME j\xF6rg\n@SYSTEM M\xDCNCHEN\n@PASSWORD W\xF6rter\x80" "1\n"), std::string::npos);

  // Nothing is sent for a value that Windows-1252 cannot hold; the password
  // is not shown.
  struct Case {
    std::string options, password, message;
  };
  const Case refusals[] = {
      {"--user 'Ωmega' --system CORP", "pw", "--user 'Ωmega' holds a character that Windows-1252 cannot hold"},
      {"--user a --system \"$(printf 'X\\377')\"", "pw", "--system '"},
      {"--user a --system CORP --host-name '東京'", "pw", "--host-name '東京' holds a character"},
      {"--user a --system CORP", "пароль-Secr3t", "the password holds a character that Windows-1252 cannot hold"},
  };
  for (const Case& c : refusals) {
    CommandResult r =
        RunCommand("printf '%s\\n' '" + c.password + "' | '" + admin + "' notify --timeout 5" + port + " " + c.options);
    EXPECT_EQ(r.nExit, 2) << c.options << "\n" << r.strOutput;
    EXPECT_NE(r.strOutput.find(c.message), std::string::npos) << c.options << "\n" << r.strOutput;
    EXPECT_EQ(r.strOutput.find("Secr3t"), std::string::npos) << r.strOutput;
  }
}

TEST_F(ControllerProgramTest, PortInUseStopsTheService) {
  CControllerRun second;
  second.WriteConfig("console 1\nport " + std::to_string(m_nPort) + "\n");
  // It fails at once, with exit code 1 (the unit's Restart=on-failure
  // restarts it) and one line on standard error naming the port.
  EXPECT_EQ(second.Run({"-debug"}), 1);
  const std::string out = second.OutputText();
  EXPECT_NE(out.find("WSAError : Socket Bind failure.\nWSAError : Error code = 10048\n"
                     "WSAError : Error text = Address already in use.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\ncredflow-controller: cannot bind 0.0.0.0:" + std::to_string(m_nPort) +
                     ": Address already in use (10048)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Start .:"), std::string::npos) << out;
  EXPECT_EQ(out.find("Stop ..:"), std::string::npos) << out;
  m_run.Signal(SIGINT);
  EXPECT_EQ(m_run.Wait(3s), 0);
}

}  // namespace
