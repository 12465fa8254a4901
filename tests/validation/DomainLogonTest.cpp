// The old-password check against a real domain controller, with no user
// file: the helper's NTLM mechanism asks winbind, winbind asks the domain.
#include <gtest/gtest.h>

#include <string>

#include "log/LogFile.h"
#include "platform/Text.h"
#include "processing/LogonHelper.h"
#include "processing/OldPasswordValidation.h"
#include "support/ControllerSettings.h"
#include "tests/validation/ValidationTestEnv.h"

namespace {

using namespace validationtest;

constexpr char16_t kDenied[] = u"Invalid username or password";
constexpr char16_t kNoDomain[] = u"Invalid or unreachable domain";

class DomainLogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CDomainController::CanMakeNamespaces()) GTEST_SKIP() << "no network namespaces here (needs root)";
    ASSERT_TRUE(StartDomainController(m_dc));
    // The helpers start with this process's environment.
    m_dc->ApplyEnvironment();
  }
  void TearDown() override {
    StopLogonHelpers();
    if (m_dc) m_dc->RestoreEnvironment();
  }

  // The check as the controller runs it; the reason, or what went wrong.
  static std::string Check(const CString& strDomain, const CString& strUser, const std::string& strPassword,
                           BOOL& bResult) {
    CString strMessage, strFailure;
    bResult = CheckDomainLogonInHelper(strDomain, strUser, FromUtf8(strPassword), strMessage, strFailure);
    return strFailure.IsEmpty() ? ToUtf8(strMessage) : "no verdict: " + ToUtf8(strFailure);
  }

  std::optional<CDomainController> m_dc;
};

TEST_F(DomainLogonTest, VerdictsOfTheDomain) {
  auto repeat = [](char16_t ch, int n) { return CString(std::u16string(static_cast<size_t>(n), ch).c_str()); };
  const std::string kRight = CDomainController::kPassword;
  struct Case {
    CString domain, user;
    std::string password;
    BOOL expected;
    const char16_t* message;
  } cases[] = {
      {u"CORP", u"alice", kRight, TRUE, u""},
      // The domain by its DNS name, or in other letters; the user too.
      {u"corp.credflow.test", u"alice", kRight, TRUE, u""},
      {u"corp", u"ALICE", kRight, TRUE, u""},
      // The packet's text is ANSI: the password beyond ASCII arrives whole.
      {u"CORP", u"chloe", CDomainController::kNonAsciiPassword, TRUE, u""},
      {u"CORP", u"alice", "0ld-secret", FALSE, kDenied},
      {u"CORP", u"alice", "", FALSE, kDenied},
      {u"CORP", u"nobody", kRight, FALSE, kDenied},
      {u"ELSEWHERE", u"alice", kRight, FALSE, kNoDomain},
      // The longest names that reach the mechanism, and beyond.
      {u"CORP", repeat(u'u', 256), kRight, FALSE, kDenied},
      {repeat(u'd', 255), repeat(u'u', 256), kRight, FALSE, kNoDomain},
      {repeat(u'\u00e9', 255), u"ab", kRight, FALSE, kNoDomain},
      {u"CORP", repeat(u'u', 257), kRight, FALSE, kDenied},
      {repeat(u'd', 1000), u"alice", kRight, FALSE, kNoDomain},
      {u"CORP\\X", u"alice", kRight, FALSE, kNoDomain},
  };
  for (const Case& c : cases) {
    BOOL bResult = FALSE;
    const std::string strMessage = Check(c.domain, c.user, c.password, bResult);
    const std::string strWhat = ToUtf8(c.domain).substr(0, 40) + "\\" + ToUtf8(c.user).substr(0, 40);
    EXPECT_EQ(bResult, c.expected) << strWhat;
    EXPECT_EQ(strMessage, ToUtf8(CString(c.message))) << strWhat;
  }
}

// The accounts in the states the domain names, each with its right and a
// wrong password, as the controller answers and logs them. A password that
// must be changed or has expired is accepted; a disabled, expired or
// locked-out account gets the answer of a wrong password, and only the log
// says why. Refusals for the account's state are not counted as failures:
// at two failures an account is locked out of the checks, and every account
// here is checked four times with one wrong password among them.
TEST_F(DomainLogonTest, AccountStatesAreAnsweredAsTheirPasswordsAndLogged) {
  SetSetting(CControllerSettings::kOldPasswordAccountFailures, 2);
  const std::string kRight = CDomainController::kPassword, kWrong = "0ld-Wrong";
  struct Case {
    const char* user;
    BOOL rightAccepted;
    const char* info;  // the Info line of the right password
    bool wrongInfo;    // the wrong password gets the same Info line
  } cases[] = {
      {CDomainController::kMustChange, TRUE, "The password must be changed at the next logon", false},
      {CDomainController::kPasswordExpired, TRUE, "The password has expired", false},
      {CDomainController::kExpired, FALSE, "The account has expired", false},
      {CDomainController::kDisabled, FALSE, "The account is disabled", false},
      // The domain checks no password of a locked-out account.
      {CDomainController::kLockedOut, FALSE, "The account is locked out", true},
  };
  DWORD dwAddress = 0x7F000010;
  for (const Case& c : cases) {
    const std::string strWhat = c.user;
    for (const std::string& strPassword : {kRight, kRight, kWrong, kRight}) {
      const bool bRight = strPassword == kRight;
      const BOOL expected = bRight ? c.rightAccepted : FALSE;
      CLogFile log;
      log.MakePrivate(101);
      CString strReply = u"stale";
      EXPECT_EQ(ValidateOldPassword(log, u"CORP", FromUtf8(c.user), FromUtf8(strPassword), dwAddress++, strReply),
                expected)
          << strWhat << " " << bRight;
      EXPECT_EQ(ToUtf8(strReply), expected ? "" : ToUtf8(CString(kDenied))) << strWhat;
      std::vector<std::string> lines;
      for (const CString& line : log.GetBuffer()) lines.push_back(ToUtf8(line));
      std::vector<std::string> want = {"Validating old password", "Domain ....: CORP",
                                       "Username ..: " + std::string(c.user)};
      if (bRight || c.wrongInfo) want.push_back(std::string("Info ..: ") + c.info);
      want.push_back(expected ? "Status ....: (1) " : "Error .: Status ....: (0) Invalid username or password");
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), want) << strWhat << " " << bRight;
    }
  }
}

// An administrator's reset: the new password holds at once, the previous one
// no more.
TEST_F(DomainLogonTest, AResetRetiresThePreviousPassword) {
  BOOL bResult = FALSE;
  ASSERT_EQ(Check(u"CORP", u"alice", CDomainController::kPassword, bResult), "");
  ASSERT_TRUE(bResult);
  ASSERT_TRUE(m_dc->SetPassword("alice", "N3w-Secret"));
  EXPECT_EQ(Check(u"CORP", u"alice", "N3w-Secret", bResult), "");
  EXPECT_TRUE(bResult);
  EXPECT_EQ(Check(u"CORP", u"alice", CDomainController::kPassword, bResult), ToUtf8(CString(kDenied)));
  EXPECT_FALSE(bResult);
}

}  // namespace
