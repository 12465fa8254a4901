// Resumed TLS sessions on the client port: a client that comes back resumes
// its session, the block still names its certificate, and a session whose
// certificate the controller would no longer accept (revoked since, its
// name no longer allowed, another CA, expired) is not resumed: the client
// makes a full handshake and is refused as any other.
#include <gtest/gtest.h>

#include <functional>

#include "tests/tls/TlsTestUtil.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kGoodSubject = "Client certificate : O=Corp, CN=dc01.corp.example (issuer O=Corp, CN=Site CA)";

class TlsResumptionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_c.Start()) << m_c.m_run.OutputText(); }

  // One forward of the user over TLS with the pair, through the kept
  // session; its block.
  std::string Forward(const std::string& user, const CTestPki::Pair& pair, CTlsResumption& kept,
                      NotifyOutcome expected, const std::string& reply = "OK") {
    std::string text;
    EXPECT_EQ(m_c.Send(user, PACKET_FORWARD, m_c.Tls(&pair), &text, "Tls-Pa55word", &kept), expected) << text;
    EXPECT_EQ(text.rfind(reply, 0), 0u) << text;
    return m_c.BlockHolding("From " + user + " on CORP");
  }

  CTlsControllerRun m_c;
};

TEST_F(TlsResumptionTest, AReturningClientResumesAndItsBlockNamesItsCertificate) {
  CClientTransport transport = m_c.Tls(&m_c.m_pki.good);
  CControllerAddress controller;
  controller.strHost = u"127.0.0.1";
  controller.wPort = m_c.m_nPort;
  CControllerClient client({controller}, transport);
  for (const char* pszUser : {"first", "second", "third"}) {
    SCOPED_TRACE(pszUser);
    const PacketBytes packet = MakeRequest(RequestBody(pszUser), PACKET_FORWARD);
    CNotifyReply reply;
    CStringArray astrFailures;
    ASSERT_EQ(client.Send(packet.data(), reply, astrFailures), NotifyOutcome::kAccepted);
    const std::string block = m_c.BlockHolding(std::string("From ") + pszUser + " on CORP");
    EXPECT_EQ(block.find(", session resumed") != std::string::npos, std::string(pszUser) != "first") << block;
    EXPECT_NE(block.find(kGoodSubject), std::string::npos) << block;
    EXPECT_NE(block.find(std::string("Password forward request from ") + pszUser), std::string::npos) << block;
    EXPECT_EQ(block.find("not resumed"), std::string::npos) << block;
  }
}

// Each change, made after a session was resumed once, refuses the next
// resumption with its reason, and the full handshake that follows is
// refused as the policy refuses that certificate.
TEST_F(TlsResumptionTest, ACertificateNoLongerAcceptedIsNotResumed) {
  const fs::path clientCa = m_c.m_run.Root() / "client-ca.pem";
  fs::copy_file(m_c.m_pki.caFile, clientCa);
  const std::vector<std::string> settings = {RegText("Settings strTlsClientCA", clientCa.string())};
  m_c.Settings(settings);
  struct Case {
    const char* pszName;
    std::function<void()> change, undo;
    const char* pszNotResumed;
    const char* pszReply;
  };
  const Case cases[] = {
      {"revoked", [&] { m_c.m_pki.RewriteCrl({14, 11}); }, [&] { m_c.m_pki.RewriteCrl({14}); },
       "TLS ...: session not resumed: no session is kept for its ticket",
       "Client certificate is not accepted: certificate revoked"},
      {"name-removed",
       [&] {
         std::vector<std::string> s = settings;
         s.push_back(RegText("Settings strTlsAllowedNames", "dc02.corp.example"));
         m_c.Settings(s);
       },
       [&] { m_c.Settings(settings); },
       "TLS ...: session not resumed: certificate O=Corp, CN=dc01.corp.example: none of its names is in Settings "
       "strTlsAllowedNames",
       "Client certificate is not accepted: none of its names is in Settings strTlsAllowedNames"},
      {"ca-changed",
       [&] { fs::copy_file(m_c.m_pki.otherCaFile, clientCa, fs::copy_options::overwrite_existing); },
       [&] { fs::copy_file(m_c.m_pki.caFile, clientCa, fs::copy_options::overwrite_existing); },
       "TLS ...: session not resumed: no session is kept for its ticket",
       "Client certificate is not accepted: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    const std::string user = c.pszName;
    CTlsResumption kept;
    Forward(user + "-full", m_c.m_pki.good, kept, NotifyOutcome::kAccepted);
    const std::string resumed = Forward(user + "-resumed", m_c.m_pki.good, kept, NotifyOutcome::kAccepted);
    EXPECT_NE(resumed.find(", session resumed"), std::string::npos) << resumed;
    c.change();
    const std::string refused = Forward(user + "-after", m_c.m_pki.good, kept, NotifyOutcome::kRejected, c.pszReply);
    EXPECT_NE(refused.find(c.pszNotResumed), std::string::npos) << refused;
    EXPECT_EQ(refused.find(", session resumed"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("Password forward request from"), std::string::npos) << refused;
    c.undo();
    // Back as it was: a full handshake, then resumed again.
    Forward(user + "-undone", m_c.m_pki.good, kept, NotifyOutcome::kAccepted);
  }
}

// The files and settings unchanged, the certificate's own dates are checked
// again at resumption: one that expired since its first session is not
// resumed.
TEST_F(TlsResumptionTest, ACertificateThatExpiredSinceIsNotResumed) {
  const CTestPki::Pair shortLived = m_c.m_pki.ShortLived(3);
  const auto expires = std::chrono::steady_clock::now() + 3s;
  CTlsResumption kept;
  Forward("before", shortLived, kept, NotifyOutcome::kAccepted);
  std::this_thread::sleep_until(expires + 1500ms);
  const std::string block = Forward("expired-since", shortLived, kept, NotifyOutcome::kRejected,
                                    "Client certificate is not accepted: certificate has expired");
  EXPECT_NE(block.find("TLS ...: session not resumed: certificate O=Corp, CN=dc01.corp.example: certificate has "
                       "expired"),
            std::string::npos)
      << block;
}

// An independent client: a TLS 1.3 session resumes with a key exchange of
// its own even when the client would do without one; a TLS 1.2 session is
// never resumed. Python's client here first offers a key share the
// controller asks it to replace (HelloRetryRequest), so its ticket comes
// twice in one handshake.
constexpr const char* kPythonResume = R"(
import socket, ssl, sys
port, ca, cert, key, request, version = sys.argv[1:7]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.load_verify_locations(ca)
ctx.load_cert_chain(cert, key)
ctx.options |= 0x400  # SSL_OP_ALLOW_NO_DHE_KEX: the client offers psk_ke too
if version == "1.2":
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
exts = []
HELLO = (ssl._TLSContentType.HANDSHAKE, ssl._TLSMessageType.SERVER_HELLO)
def seen(conn, direction, ver, content_type, msg_type, data):
    if direction == "read" and (content_type, msg_type) == HELLO:
        d = bytes(data)
        at = 4 + 2 + 32
        at += 1 + d[at]
        at += 2 + 1
        end = at + 2 + int.from_bytes(d[at:at + 2], "big")
        at += 2
        found = []
        while at + 4 <= end:
            found.append(int.from_bytes(d[at:at + 2], "big"))
            at += 4 + int.from_bytes(d[at + 2:at + 4], "big")
        exts.append(found)
ctx._msg_callback = seen
session = None
for i in range(2):
    with socket.create_connection(("127.0.0.1", int(port)), timeout=20) as s:
        with ctx.wrap_socket(s, server_hostname="127.0.0.1", session=session) as t:
            t.sendall(open(request, "rb").read())
            data = b""
            while len(data) < 4132:
                chunk = t.recv(4132 - len(data))
                if not chunk:
                    break
                data += chunk
            ok = len(data) == 4132
            session = t.session
            e = exts[-1] if exts else []
            print(t.version(), "reused" if t.session_reused else "full", "psk" if 41 in e else "-",
                  "keyshare" if 51 in e else "-", "reply" if ok else "noreply")
)";

TEST_F(TlsResumptionTest, AnIndependentClientResumesTls13WithAKeyExchangeAndNeverTls12) {
  const PacketBytes packet = MakeRequest(RequestBody("python"), 0);
  const fs::path request = m_c.m_run.Root() / "request.bin";
  std::ofstream(request, std::ios::binary).write(reinterpret_cast<const char*>(packet.data()), packet.size());
  const CTestPki& pki = m_c.m_pki;
  struct Case {
    const char* pszVersion;
    const char* pszExpected;
  };
  const Case cases[] = {
      {"1.3", "TLSv1.3 full - keyshare reply\nTLSv1.3 reused psk keyshare reply\n"},
      {"1.2", "TLSv1.2 full - - reply\nTLSv1.2 full - - reply\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszVersion);
    const std::string out = RunPython(kPythonResume, {std::to_string(m_c.m_nPort), pki.caFile, pki.good.cert,
                                                      pki.good.key, request.string(), c.pszVersion});
    EXPECT_EQ(out, c.pszExpected);
  }
}

}  // namespace
