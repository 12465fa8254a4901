// The new-password check with real perl: the sample site's policy, scripts of
// the test's own for the rejection scan, and the input block's escaping.
#include <gtest/gtest.h>

#include <string>

#include "log/LogFile.h"
#include "platform/Text.h"
#include "processing/NewPasswordValidation.h"
#include "tests/validation/ValidationTestEnv.h"

namespace {

using namespace validationtest;

auto* const g_environment = ::testing::AddGlobalTestEnvironment(new CEnvironment);

// Everything the check wrote to a capturing connection log, detail lines and
// dumps included, one line each.
std::string Joined(const CLogFile& log) {
  std::string all;
  for (const CString& line : log.GetDetail()) all += ToUtf8(line) + "\n";
  return all;
}

class NewPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSetting(CControllerSettings::kValidation, 1);
    SetSetting(CControllerSettings::kVerbose, 0);
    SetSetting(CControllerSettings::kVerboseOnError, 0);
    UseValidationScript(SampleValidationScript());
    m_log.MakePrivate(101);
    m_log.StartCapture(TRUE);
  }

  BOOL Validate(const CString& strPassword, const CString& strUser = u"alice") {
    m_strReply = u"OK";
    return ValidateNewPassword(m_log, u"CORP", strUser, strPassword, u"2026-12-18 10:11:12", u"DC01", u"SYSTEM",
                               u"DC", m_strReply);
  }

  CLogFile m_log;
  CString m_strReply;
};

TEST_F(NewPasswordTest, DisabledValidationAcceptsWithoutRunningTheScript) {
  SetSetting(CControllerSettings::kValidation, 0);
  UseValidationScript(Root() / "does-not-exist.txt");
  EXPECT_TRUE(Validate(u"x"));
  EXPECT_EQ(ToUtf8(m_strReply), "OK");
  const CStringArray& lines = m_log.GetDetail();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(ToUtf8(lines[0]).rfind("Time ..: ", 0), 0u);
  EXPECT_EQ(ToUtf8(lines[1]), "Validating new password");
  EXPECT_EQ(ToUtf8(lines[2]), "Validation disabled");
}

TEST_F(NewPasswordTest, SamplePolicyRejectsWithAReasonTheUserCanActOn) {
  struct Case {
    const char16_t* password;
    BOOL expected;
    const char* reply;
  } cases[] = {
      {u"Sh0rt!", FALSE, "The new password must be at least 8 characters long."},
      {u"alllowercaseletters", FALSE,
       "The new password must contain characters from at least 3 of these groups: lower-case letters, upper-case "
       "letters, digits, other characters."},
      {u"xxAlice-2026", FALSE, "The new password must not contain the user name."},
      {u"Go0d-Pa$$w@rd\"x\\", TRUE, "OK"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Validate(c.password), c.expected) << ToUtf8(CString(c.password));
    EXPECT_EQ(ToUtf8(m_strReply), c.reply);
  }
  EXPECT_EQ(Joined(m_log).find("Go0d-Pa"), std::string::npos);
}

TEST_F(NewPasswordTest, RejectionScanOfTheScriptsOutput) {
  struct Case {
    const char* name;
    const char* script;
    BOOL expected;
    const char* reply;
    bool dumps;
    const char* logged;  // a line the log must hold
  } cases[] = {
      {"trimmed", "print \"{{SE \\t  Too weak \\t \\n\";\nprint \"{{SE second reason\\n\";\n", FALSE, "Too weak", true,
       "Error .: second reason"},
      {"at-sign", "print \"\\@{{SE Rejected behind an at sign\\n\";\n", FALSE, "Rejected behind an at sign", true,
       nullptr},
      {"warning-only", "print \"{{SW Just a warning\\n\";\n", TRUE, "OK", true, "Warn ..: Just a warning"},
      {"quiet", "print \"{{OK fine\\n{{SI noted\\nplain text\\n\";\n", TRUE, "OK", false, "Info ..: noted"},
      {"error-stream", "print STDERR \"{{SE only on the error stream\\n\";\n", TRUE, "OK", true,
       "Error .: only on the error stream"},
      {"broken", "this is not perl (\n", FALSE, "The password could not be checked; try again later", true,
       "Error .: Run PERL failed (Processing - Pwd Validation)"},
      {"silent", "1;\n", TRUE, "OK", false, nullptr},
  };
  // A warning or an error marks the log for full output on error, and only
  // then: the same cases as the dumps.
  SetSetting(CControllerSettings::kVerboseOnError, 1);
  for (const Case& c : cases) {
    UseValidationScript(WriteScript(std::string(c.name) + ".txt", c.script));
    m_log.StartCapture(FALSE);
    EXPECT_EQ(Validate(u"Any-Pass-1"), c.expected) << c.name;
    EXPECT_EQ(m_log.IsVerbose() != 0, c.dumps) << c.name;
    EXPECT_EQ(ToUtf8(m_strReply), c.reply) << c.name;
    const std::string log = Joined(m_log);
    EXPECT_EQ(log.find("{BOF} << Processing - Pwd Validation> Script") != std::string::npos, c.dumps) << c.name << log;
    if (c.dumps) {
      EXPECT_NE(log.find("{BOF} << Processing - Pwd Validation> Errors"), std::string::npos) << c.name;
      EXPECT_NE(log.find("{BOF} << Processing - Pwd Validation> Output"), std::string::npos) << c.name;
    }
    if (c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << log;
    }
    EXPECT_NE(log.find("  ----"), std::string::npos) << c.name;
  }
}

TEST_F(NewPasswordTest, PasswordReachesTheScriptUnchangedAndNeverTheLog) {
  // The script answers with the password's bytes in hexadecimal, so the
  // reason shows what Perl received without showing the password.
  UseValidationScript(WriteScript("echo.txt", "print \"{{SE \", unpack(\"H*\", $input_password), \"\\n\";\n"));
  SetSetting(CControllerSettings::kVerbose, 1);
  const CString strPassword = u"q\"uo$te@at\\back sl{a}[s]h+#._,-:\u00e9\u20ac";
  EXPECT_FALSE(Validate(strPassword));
  std::string hex;
  for (unsigned char ch : ToAnsi(strPassword)) {
    static const char kHex[] = "0123456789abcdef";
    hex += kHex[ch >> 4];
    hex += kHex[ch & 15];
  }
  EXPECT_EQ(ToUtf8(m_strReply), hex);
  const std::string log = Joined(m_log);
  EXPECT_NE(log.find("my $input_password  = \"########\";"), std::string::npos) << log;
  EXPECT_EQ(log.find("uo$te"), std::string::npos) << log;
  EXPECT_EQ(log.find("uo\\$te"), std::string::npos) << log;
}

TEST_F(NewPasswordTest, WhatTheScriptDeclaresSecretIsMaskedInItsMessagesAndLaterLines) {
  UseValidationScript(WriteScript("declares.txt",
                                  "print \"{{** K3y-Value\\n\";\n"
                                  "print \"{{SW derived key K3y-Value\\n\";\n"
                                  "print \"{{SE Bad $input_password and K3y-Value\\n\";\n"));
  EXPECT_FALSE(Validate(u"Any-Pass-1"));
  // The reply keeps the script's text; the caller logs it as the reason.
  EXPECT_EQ(ToUtf8(m_strReply), "Bad Any-Pass-1 and K3y-Value");
  m_log.WriteError(u"Password rejected: ", m_strReply);
  const std::string log = Joined(m_log);
  EXPECT_NE(log.find("Warn ..: derived key ########\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Error .: Bad ######## and ########\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("K3y-Value"), std::string::npos) << log;
  EXPECT_EQ(log.find("Any-Pass-1"), std::string::npos) << log;
}

TEST_F(NewPasswordTest, UnreadableScriptFileRejectsWithTheReadersError) {
  const fs::path missing = Root() / "missing-script.txt";
  UseValidationScript(missing);
  SetSetting(CControllerSettings::kVerboseOnError, 1);
  m_log.StartCapture(FALSE);
  EXPECT_FALSE(Validate(u"Any-Pass-1"));
  EXPECT_TRUE(m_log.IsVerbose());
  EXPECT_EQ(ToUtf8(m_strReply).rfind("Error loading script file '" + missing.string() + "' -", 0), 0u)
      << ToUtf8(m_strReply);
  EXPECT_GT(m_strReply.GetLength(), static_cast<int>(missing.string().size()) + 30);
}

TEST(InputBlock, EscapesEveryValueForPerlDoubleQuotes) {
  CStringArray block;
  BuildInputBlock(u"CORP", u"DOM\\user", u"a\"b$c@d\\e f._,-:{}[]+#\u00e9", u"2026-12-18 10:11:12", u"host-1",
                  u"SYSTEM", u"DC", block);
  const char* expected[] = {
      "#",
      "#   Input Values.",
      "#",
      "my $input_system    = \"CORP\";",
      "my $input_username  = \"DOM\\\\user\";",
      "my $input_password  = \"a\\\"b\\$c\\@d\\\\e f._,-:{}[]+#\\\xC3\xA9\";",
      "my $input_timestamp = \"2026-12-18 10:11:12\";",
      "my $input_hostname  = \"host-1\";",
      "my $input_hostuser  = \"SYSTEM\";",
      "my $input_hosttype  = \"DC\";",
      "",
  };
  ASSERT_EQ(block.size(), std::size(expected));
  for (size_t i = 0; i < block.size(); ++i) EXPECT_EQ(ToUtf8(block[i]), expected[i]) << i;
}

}  // namespace
