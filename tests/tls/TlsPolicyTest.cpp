// The transport policy of the client port, cell by cell: each mode of
// "Settings m_nClientTransport" against each kind of client, with the reply
// the client gets and the line its connection's block shows.
#include <gtest/gtest.h>

#include "tests/tls/TlsTestUtil.h"

namespace {

enum class Client { kPlain, kNoCertificate, kOtherCa, kGood, kNameOutside, kExpired, kRevoked };

struct Cell {
  unsigned nMode;
  Client client;
  bool bAccepted;
  const char* pszReply;  // the reply's text (start)
  const char* pszLog;    // a line of the block (part)
};

const char* Name(Client c) {
  switch (c) {
    case Client::kPlain: return "plain";
    case Client::kNoCertificate: return "nocert";
    case Client::kOtherCa: return "otherca";
    case Client::kGood: return "good";
    case Client::kNameOutside: return "outside";
    case Client::kExpired: return "expired";
    case Client::kRevoked: return "revoked";
  }
  return "?";
}

constexpr const char* kForwardNeedsTls = "Request refused: forwarding a password needs TLS with a client certificate";
constexpr const char* kTlsOnly = "Request refused: the controller serves only TLS clients with a certificate";

// A certificate that is presented and fails is refused alike in every mode.
#define CERTIFICATE_CELLS(m)                                                                                       \
  {m, Client::kOtherCa, false, "Client certificate is not accepted: unable to get local issuer certificate",      \
   "Error .: Client certificate O=Corp, CN=dc01.corp.example is not accepted: unable to get local issuer"},       \
      {m, Client::kGood, true, "OK", "Client certificate : O=Corp, CN=dc01.corp.example (issuer O=Corp, CN=Site CA)"}, \
      {m, Client::kNameOutside, false,                                                                             \
       "Client certificate is not accepted: none of its names is in Settings strTlsAllowedNames",                  \
       "Error .: Client certificate O=Corp, CN=pc99.corp.example is not accepted: none of its names"},             \
      {m, Client::kExpired, false, "Client certificate is not accepted: certificate has expired",                 \
       "not verified: certificate has expired"},                                                                   \
  {                                                                                                                \
    m, Client::kRevoked, false, "Client certificate is not accepted: certificate revoked",                         \
        "not verified: certificate revoked"                                                                        \
  }

const Cell kCells[] = {
    {0, Client::kPlain, true, "OK", "Warn ..: Forwarding request over a plain connection: nothing proves who sent it"},
    {0, Client::kNoCertificate, true, "OK", "Warn ..: Forwarding request over TLS without a client certificate"},
    CERTIFICATE_CELLS(0),
    {1, Client::kPlain, false, kForwardNeedsTls,
     "Error .: Request refused: it forwards a password over a plain connection, and Settings m_nClientTransport is 1"},
    {1, Client::kNoCertificate, false, kForwardNeedsTls,
     "Error .: Request refused: it forwards a password over TLS without a client certificate"},
    CERTIFICATE_CELLS(1),
    {2, Client::kPlain, false, kTlsOnly,
     "Error .: Request refused: it came over a plain connection, and Settings m_nClientTransport is 2 (tls-only)"},
    {2, Client::kNoCertificate, false, kTlsOnly,
     "Error .: Request refused: it came over TLS without a client certificate, and Settings m_nClientTransport is 2"},
    CERTIFICATE_CELLS(2),
};

class TlsPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_c.Start()) << m_c.m_run.OutputText(); }

  CClientTransport TransportOf(Client c) const {
    const CTestPki& pki = m_c.m_pki;
    switch (c) {
      case Client::kPlain: return m_c.Plain();
      case Client::kNoCertificate: return m_c.Tls(nullptr);
      case Client::kOtherCa: return m_c.Tls(&pki.otherCa);
      case Client::kGood: return m_c.Tls(&pki.good);
      case Client::kNameOutside: return m_c.Tls(&pki.outside);
      case Client::kExpired: return m_c.Tls(&pki.expired);
      case Client::kRevoked: return m_c.Tls(&pki.revoked);
    }
    return m_c.Plain();
  }

  CTlsControllerRun m_c;
};

TEST_F(TlsPolicyTest, EveryModeAndKindOfClientGetsItsReplyAndLogLine) {
  unsigned nMode = 99;
  for (const Cell& cell : kCells) {
    if (cell.nMode != nMode) {
      nMode = cell.nMode;
      // Read at every use: no restart between the modes.
      m_c.Settings({RegDword("Settings m_nClientTransport", nMode)});
    }
    std::string user = std::to_string(nMode);
    user.insert(0, 1, 'u');
    user += '-';
    user += Name(cell.client);
    SCOPED_TRACE(user);
    std::string text;
    const NotifyOutcome outcome = m_c.Send(user, PACKET_FORWARD, TransportOf(cell.client), &text);
    EXPECT_EQ(outcome, cell.bAccepted ? NotifyOutcome::kAccepted : NotifyOutcome::kRejected) << text;
    EXPECT_EQ(text.rfind(cell.pszReply, 0), 0u) << text;
    const std::string block = m_c.BlockHolding("From " + user + " on CORP");
    EXPECT_NE(block.find(cell.pszLog), std::string::npos) << block;
    // An accepted forward reaches the main analysis; a refused one does not.
    EXPECT_EQ(block.find("Password forward request from " + user) != std::string::npos, cell.bAccepted) << block;
  }
}

TEST_F(TlsPolicyTest, ForwardNeedsTlsLetsPlainClientsValidateAndListedAddressesForward) {
  m_c.Settings({RegDword("Settings m_nClientTransport", 1), RegText("Settings strPlainForwardClients", "127.0.0.2 bogus")});
  struct Case {
    const char* pszUser;
    DWORD dwFlags;
    const char* pszSource;
    bool bAccepted;
    const char* pszLog;
  };
  const Case cases[] = {
      // Validating only, and forwarding after proving the old password:
      // plain is enough (the old-password check itself refuses here, as
      // no domain is configured; what counts is that it ran).
      {"validate", PACKET_NEW_PASSWORD, nullptr, true, "Forward New Password"},
      {"old-and-forward", PACKET_OLD_PASSWORD | PACKET_FORWARD, nullptr, false, "Validate Old Password"},
      {"listed", PACKET_FORWARD, "127.0.0.2", true,
       "Warn ..: Forwarding request over a plain connection, allowed by Settings strPlainForwardClients"},
      {"unlisted", PACKET_FORWARD, "127.0.0.3", false, "Error .: Request refused: it forwards a password"},
  };
  std::ofstream(m_c.m_run.Module() / "Scripts" / "Pwd_Validation.txt") << "print \"{{OK\\n\";\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszUser);
    CClientTransport t = m_c.Plain();
    if (c.pszSource) t.strSourceAddress = FromUtf8(c.pszSource);
    std::string text;
    const NotifyOutcome outcome = m_c.Send(c.pszUser, c.dwFlags, t, &text);
    if (c.bAccepted) EXPECT_EQ(outcome, NotifyOutcome::kAccepted) << text;
    else EXPECT_EQ(outcome, NotifyOutcome::kRejected) << text;
    const std::string block = m_c.BlockHolding(std::string("From ") + c.pszUser + " on CORP");
    EXPECT_NE(block.find(c.pszLog), std::string::npos) << block;
    EXPECT_EQ(block.find("Request refused") == std::string::npos, std::string(c.pszUser) != "unlisted") << block;
  }
  EXPECT_NE(m_c.BlockHolding("From unlisted on CORP").find("entry 'bogus' is not an address or network"),
            std::string::npos);
}

TEST_F(TlsPolicyTest, RenewedServerCertificateIsTakenWithoutRestart) {
  std::string text;
  ASSERT_EQ(m_c.Send("before", 0, m_c.Tls(&m_c.m_pki.good), &text), NotifyOutcome::kAccepted) << text;
  // Another key of the same size written over the key, its modification
  // time put back: the file is still seen to have changed, and the key
  // no longer belongs to the certificate.
  const std::filesystem::path key(m_c.m_pki.server.key);
  const auto keyTime = std::filesystem::last_write_time(key);
  ASSERT_EQ(std::filesystem::file_size(m_c.m_pki.good.key), std::filesystem::file_size(key));
  std::filesystem::copy_file(m_c.m_pki.good.key, key, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::last_write_time(key, keyTime);
  EXPECT_EQ(m_c.Send("same-size", 0, m_c.Tls(&m_c.m_pki.good), &text), NotifyOutcome::kNoReply);
  EXPECT_NE(m_c.BlockHolding("Error .: TLS client refused: the key").find("key values mismatch"), std::string::npos);
  // A certificate of another CA in the same files: the client, which trusts
  // the site CA only, now refuses the controller.
  std::filesystem::copy_file(m_c.m_pki.otherCa.cert, m_c.m_pki.server.cert,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(m_c.m_pki.otherCa.key, m_c.m_pki.server.key,
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(m_c.Send("after", 0, m_c.Tls(&m_c.m_pki.good), &text), NotifyOutcome::kNoReply);
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
  // A broken key file: the TLS client is refused with the reason logged;
  // plain clients are still served.
  { std::ofstream(m_c.m_pki.server.key) << "not a key\n"; }
  EXPECT_EQ(m_c.Send("broken", 0, m_c.Tls(&m_c.m_pki.good), &text), NotifyOutcome::kNoReply);
  EXPECT_EQ(m_c.Send("plain", 0, m_c.Plain(), &text), NotifyOutcome::kAccepted) << text;
  // Its refusal is the second of the key's, after the one of the other key.
  const std::string log = m_c.m_run.LogText();
  const size_t first = log.find("Error .: TLS client refused: the key");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find("Error .: TLS client refused: the key", first + 1), std::string::npos) << log;
}

}  // namespace
