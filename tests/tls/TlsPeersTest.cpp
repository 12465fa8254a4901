// TLS clients of every kind on the client port: an independent client
// (Python's ssl module) whose traffic, recorded through a relay, shows no
// password; plain and TLS clients at once; and hostile peers, which are
// bounded as plain ones are.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "tests/tls/TlsTestUtil.h"

namespace {

using namespace std::chrono_literals;

SOCKADDR_IN Loopback(WORD nPort) {
  SOCKADDR_IN a{};
  a.sin_family = AF_INET;
  a.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(nPort);
  return a;
}

// Whether the socket can be read (or was closed) within the limit.
bool Readable(const SOCKET& s, std::chrono::milliseconds limit) {
  CSocketSet set;
  set.Set(s);
  const TIMEVAL tv{static_cast<long>(limit.count() / 1000), static_cast<long>((limit.count() % 1000) * 1000)};
  return select(0, &set, nullptr, nullptr, &tv) == 1;
}

// A loopback relay for one connection: what passes in either direction is
// recorded.
class CRelay {
 public:
  explicit CRelay(WORD nTarget) : m_nTarget(nTarget) {
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    SOCKADDR_IN a = Loopback(0);
    int n = sizeof a;
    if (bind(m_listen, reinterpret_cast<const SOCKADDR*>(&a), sizeof a) == 0 && listen(m_listen, 1) == 0 &&
        getsockname(m_listen, reinterpret_cast<SOCKADDR*>(&a), &n) == 0)
      m_nPort = ntohs(a.sin_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~CRelay() {
    if (m_thread.joinable()) m_thread.join();
  }
  WORD Port() const { return m_nPort; }
  // Once the connection has ended.
  std::string Recorded() {
    if (m_thread.joinable()) m_thread.join();
    return m_recorded;
  }

 private:
  void Run() {
    if (!Readable(m_listen, 20s)) return;
    SOCKET client = accept(m_listen, nullptr, nullptr);
    SOCKET server = socket(AF_INET, SOCK_STREAM, 0);
    const SOCKADDR_IN a = Loopback(m_nTarget);
    if (connect(server, reinterpret_cast<const SOCKADDR*>(&a), sizeof a) == 0) Pump(client, server);
  }
  void Pump(const SOCKET& client, const SOCKET& server) {
    const SOCKET* ends[2] = {&client, &server};
    char buf[16384];
    for (;;) {
      CSocketSet set;
      set.Set(client);
      set.Set(server);
      const TIMEVAL tv{20, 0};
      if (select(0, &set, nullptr, nullptr, &tv) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!set.IsSet(*ends[i])) continue;
        const int n = recv(*ends[i], buf, sizeof buf, 0);
        if (n <= 0) return;
        m_recorded.append(buf, static_cast<size_t>(n));
        if (send(*ends[1 - i], buf, n, 0) != n) return;
      }
    }
  }

  WORD m_nTarget;
  WORD m_nPort = 0;
  SOCKET m_listen;
  std::string m_recorded;
  std::thread m_thread;
};

// Sends the request file over TLS with a client certificate, writes the
// reply's bytes to a file and prints the protocol.
constexpr const char* kPythonClient = R"(
import socket, ssl, sys
port, ca, cert, key, request, reply = sys.argv[1:7]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.load_verify_locations(ca)
ctx.load_cert_chain(cert, key)
with socket.create_connection(("127.0.0.1", int(port)), timeout=20) as s:
    with ctx.wrap_socket(s, server_hostname="127.0.0.1") as t:
        t.sendall(open(request, "rb").read())
        data = b""
        while len(data) < 4132:
            chunk = t.recv(4132 - len(data))
            if not chunk:
                break
            data += chunk
        print(t.version())
open(reply, "wb").write(data)
)";

// Prints a TLS ClientHello as hexadecimal digits.
constexpr const char* kPythonHello = R"(
import ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
out = ssl.MemoryBIO()
obj = ctx.wrap_bio(ssl.MemoryBIO(), out)
try:
    obj.do_handshake()
except ssl.SSLWantReadError:
    pass
sys.stdout.write(out.read().hex())
)";

std::string ClientHello() {
  const std::string hex = RunPython(kPythonHello, {});
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

SOCKET Connect(WORD nPort) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  const SOCKADDR_IN a = Loopback(nPort);
  if (connect(s, reinterpret_cast<const SOCKADDR*>(&a), sizeof a) != 0) return SOCKET();
  return s;
}

bool SendBytes(const SOCKET& s, const char* p, size_t n) { return send(s, p, static_cast<int>(n), 0) == static_cast<int>(n); }

// Whether the controller closed the connection (end of data or a reset)
// within the limit; what it sent before (an alert) is passed over.
bool ClosedWithin(const SOCKET& s, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(s, left)) return false;
    if (recv(s, buf, sizeof buf, 0) <= 0) return true;
  }
}

class TlsPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_c.Start({RegDword("Settings m_nReceiveTimeout", 2)})) << m_c.m_run.OutputText();
  }
  CTlsControllerRun m_c;
};

TEST_F(TlsPeersTest, IndependentClientGetsTheReplyAndTheRecordingShowsNoPassword) {
  const std::string password = "Relay-Secret-4711";
  const PacketBytes packet = MakeRequest(RequestBody("relayed", password), PACKET_FORWARD);
  const fs::path request = m_c.m_run.Root() / "request.bin", reply = m_c.m_run.Root() / "reply.bin";
  std::ofstream(request, std::ios::binary).write(reinterpret_cast<const char*>(packet.data()), packet.size());
  CRelay relay(m_c.m_nPort);
  const CTestPki& pki = m_c.m_pki;
  const std::string version = RunPython(kPythonClient, {std::to_string(relay.Port()), pki.caFile, pki.good.cert,
                                                        pki.good.key, request.string(), reply.string()});
  EXPECT_EQ(version.rfind("TLSv1.", 0), 0u) << version;
  const std::string bytes = CControllerRun::ReadText(reply);
  ASSERT_EQ(bytes.size(), PACKET_SIZE) << version;
  CNotifyReply answer;
  CString strError;
  ASSERT_TRUE(ReadReplyPacket(reinterpret_cast<const BYTE*>(bytes.data()), answer, strError)) << ToUtf8(strError);
  EXPECT_TRUE(answer.bAccepted);
  EXPECT_EQ(ToUtf8(answer.strText), "OK");

  const std::string recorded = relay.Recorded();
  ASSERT_GT(recorded.size(), 2 * PACKET_SIZE);
  EXPECT_EQ(recorded.substr(0, 2), std::string("\x16\x03", 2));
  EXPECT_EQ(recorded.find(password), std::string::npos);
  // Nor the plain packet's enciphered body, which anyone could decipher.
  EXPECT_EQ(recorded.find(std::string(reinterpret_cast<const char*>(packet.data()) + PACKET_OFFSET_BODY, 64)),
            std::string::npos);
  const std::string block = m_c.BlockHolding("From relayed on CORP");
  EXPECT_NE(block.find("Client certificate : O=Corp, CN=dc01.corp.example"), std::string::npos) << block;
  EXPECT_NE(block.find("Password forward request from relayed"), std::string::npos) << block;
  EXPECT_EQ(m_c.m_run.AllFilesText().find(password), std::string::npos);
}

TEST_F(TlsPeersTest, PlainAndTlsClientsAreServedAtOnce) {
  constexpr int kThreads = 8, kRequests = 15;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The TLS clients resume their sessions, all from the controller's
      // one store of them.
      const CClientTransport transport = t % 2 ? m_c.Tls(&m_c.m_pki.good) : m_c.Plain();
      CTlsResumption kept;
      for (int i = 0; i < kRequests; ++i) {
        std::string text;
        if (m_c.Send("load", 0, transport, &text, "Tls-Pa55word", &kept) == NotifyOutcome::kAccepted) ++accepted;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(accepted.load(), kThreads * kRequests);
  // Every TLS request after a client's first resumed its session (the
  // last blocks may still be on their way to the log).
  const int nExpected = kThreads / 2 * (kRequests - 1);
  int nResumed = 0;
  for (int nTry = 0; nTry < 200 && nResumed < nExpected; ++nTry) {
    if (nTry > 0) std::this_thread::sleep_for(50ms);
    const std::string log = m_c.m_run.LogText();
    nResumed = 0;
    for (size_t at = 0; (at = log.find(", session resumed", at)) != std::string::npos; ++at) ++nResumed;
  }
  EXPECT_EQ(nResumed, nExpected);
}

TEST_F(TlsPeersTest, HostilePeersAreBoundedAndTheNextClientIsServed) {
  const std::string hello = ClientHello();
  ASSERT_GT(hello.size(), 100u);
  ASSERT_EQ(hello.substr(0, 2), std::string("\x16\x03", 2));

  // Idle after the record's first two bytes.
  SOCKET idle = Connect(m_c.m_nPort);
  ASSERT_TRUE(idle.IsValid());
  ASSERT_TRUE(SendBytes(idle, "\x16\x03", 2));
  // Garbage after 0x16 0x03: a record longer than any, and a short record
  // that is no handshake message.
  const std::string garbage[] = {std::string("\x16\x03\xAB\xAB\xAB", 5) + std::string(300, '\xAB'),
                                 std::string("\x16\x03\x01\x00\x10", 5) + std::string(16, '\x5A')};
  for (const std::string& g : garbage) {
    SOCKET s = Connect(m_c.m_nPort);
    ASSERT_TRUE(s.IsValid());
    ASSERT_TRUE(SendBytes(s, g.data(), g.size()));
    EXPECT_TRUE(ClosedWithin(s, 10s));
  }
  // A ClientHello drip-fed, a byte every 50 ms, is cut off at the time
  // limit of the whole request, long before it is complete.
  SOCKET drip = Connect(m_c.m_nPort);
  ASSERT_TRUE(drip.IsValid());
  size_t nSent = 0;
  while (nSent < hello.size()) {
    if (!SendBytes(drip, hello.data() + nSent, 1)) break;
    ++nSent;
    if (ClosedWithin(drip, 50ms)) break;
  }
  EXPECT_LT(nSent, hello.size());

  EXPECT_TRUE(ClosedWithin(idle, 10s));
  const std::string log = m_c.m_run.LogText();
  EXPECT_NE(log.find("Error .: TLS handshake failed: not done within 2 seconds; connection closed"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Error .: TLS handshake failed: handshake: "), std::string::npos) << log;

  std::string text;
  EXPECT_EQ(m_c.Send("after", 0, m_c.Tls(&m_c.m_pki.good), &text), NotifyOutcome::kAccepted) << text;
}

TEST_F(TlsPeersTest, AThousandHalfOpenHandshakesDoNotHoldThePort) {
  const std::string hello = ClientHello();
  ASSERT_GT(hello.size(), 100u);
  std::vector<SOCKET> open;
  for (int i = 0; i < 1000; ++i) {
    SOCKET s = Connect(m_c.m_nPort);
    ASSERT_TRUE(s.IsValid()) << i;
    ASSERT_TRUE(SendBytes(s, hello.data(), 100));
    open.push_back(std::move(s));
  }
  // While they wait, a client is served.
  std::string text;
  EXPECT_EQ(m_c.Send("beside", 0, m_c.Tls(&m_c.m_pki.good), &text), NotifyOutcome::kAccepted) << text;
  int nClosed = 0;
  for (const SOCKET& s : open) {
    if (ClosedWithin(s, 20s)) ++nClosed;
  }
  EXPECT_EQ(nClosed, 1000);
}

}  // namespace
