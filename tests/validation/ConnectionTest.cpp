// Requests with the validation flags through a listening server in this
// process: the reply packets and the connection's log block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "listener/ServerThread.h"
#include "log/LogFile.h"
#include "platform/Text.h"
#include "processing/LogonHelper.h"
#include "tests/listener/ListenerTestUtil.h"
#include "tests/validation/ValidationTestEnv.h"

namespace {

using namespace validationtest;

std::string Body(const std::string& strSystem, const std::string& strPassword) {
  return "@USERNAME alice\n@SYSTEM " + strSystem + "\n@PASSWORD " + strPassword +
         "\n@TIMESTAMP 2026-12-18 10:11:12\n@HOSTNAME DC01\n@HOSTTYPE DC\n@HOSTUSER SYSTEM\n@CHANGE 1\n";
}

class ValidatingServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSetting(CControllerSettings::kAllowedClients, std::string());
    SetSetting(CControllerSettings::kValidation, 1);
    SetSetting(CControllerSettings::kVerbose, 1);
    UseValidationScript(SampleValidationScript());
    m_dir = Root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(m_dir);
    std::ofstream(m_dir / "users") << "CORP:alice:0ld-Secret\n";
    setenv("NTLM_USER_FILE", (m_dir / "users").c_str(), 1);
    ASSERT_TRUE(GetMainLog().OpenInFolder(FromUtf8(m_dir.string()), FALSE, TRUE, TRUE, u"test.log", u"", u""));
    SetConnectionCounter(100);
    m_pServer = std::make_unique<CServerThread>(0);
    ASSERT_TRUE(m_pServer->StartServer());
  }
  void TearDown() override {
    m_pServer.reset();
    GetMainLog().Close();
    // The old-password checks' helpers keep the user file they started with.
    StopLogonHelpers();
    unsetenv("NTLM_USER_FILE");
  }
  Reply Exchange(const std::string& body, DWORD dwFlags) {
    RawClient c;
    EXPECT_TRUE(c.Connect(m_pServer->GetBoundPort()));
    EXPECT_TRUE(c.Send(MakeRequest(body, dwFlags)));
    return c.Receive();
  }
  std::string StopAndReadLog() {
    m_pServer->CloseListenSocket();
    m_pServer.reset();
    std::ifstream f(m_dir / "test.log", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  fs::path m_dir;
  std::unique_ptr<CServerThread> m_pServer;
};

TEST_F(ValidatingServerTest, OldPasswordRequestsGetTheDomainsVerdict) {
  struct Case {
    const char* system;
    const char* password;
    DWORD flags;
    DWORD reply;
    const char* text;
  } cases[] = {
      {"CORP", "0ld-Secret", PACKET_OLD_PASSWORD, PACKET_REPLY_ACCEPTED, ""},
      {"CORP", "0ld-Wrong", PACKET_OLD_PASSWORD, PACKET_REPLY_REJECTED, "Invalid username or password"},
      {"FARAWAY", "0ld-Secret", PACKET_OLD_PASSWORD, PACKET_REPLY_REJECTED, "Invalid or unreachable domain"},
      // Both flags: only the old password is checked ("short" would fail the policy).
      {"CORP", "0ld-Secret", PACKET_OLD_PASSWORD | PACKET_NEW_PASSWORD, PACKET_REPLY_ACCEPTED, ""},
  };
  for (const Case& c : cases) {
    Reply r = Exchange(Body(c.system, c.password), c.flags);
    ASSERT_TRUE(r.bReceived);
    EXPECT_TRUE(r.bValid);
    EXPECT_EQ(r.dwFlags, c.reply) << c.system << " " << c.password;
    EXPECT_EQ(r.strText, c.text);
  }
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("[0001] @@ 2026-12-18 10:11:12: From alice on CORP, Validate Old Password\r\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("[0001] Status ....: (1) \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[0002] Error .: Status ....: (0) Invalid username or password\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[0003] Error .: Status ....: (0) Invalid or unreachable domain\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[0004] @@ 2026-12-18 10:11:12: From alice on CORP, Validate Old Password\r\n"),
            std::string::npos) << log;
  EXPECT_EQ(log.find("Validating new password"), std::string::npos) << log;
  EXPECT_EQ(log.find("0ld-"), std::string::npos) << log;
}

TEST_F(ValidatingServerTest, NewPasswordRequestsGetTheSitePolicysVerdict) {
  Reply rejected = Exchange(Body("CORP", "short"), PACKET_NEW_PASSWORD);
  EXPECT_EQ(rejected.dwFlags, PACKET_REPLY_REJECTED);
  EXPECT_EQ(rejected.strText, "The new password must be at least 8 characters long.");
  Reply accepted = Exchange(Body("CORP", "N3w-Pa$$\"w@rd\\"), PACKET_NEW_PASSWORD);
  EXPECT_EQ(accepted.dwFlags, PACKET_REPLY_ACCEPTED);
  EXPECT_EQ(accepted.strText, "OK");
  const std::string log = StopAndReadLog();
  // One line with the reason.
  EXPECT_NE(log.find("[0001] Error .: Password rejected: The new password must be at least 8 characters long.\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Password rejected: \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[0002] Ok ....: New password for alice meets the password policy\r\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("my $input_password  = \"########\";"), std::string::npos) << log;
  EXPECT_EQ(log.find("N3w-Pa"), std::string::npos) << log;
  EXPECT_EQ(log.find("\"short\""), std::string::npos) << log;
}

}  // namespace
