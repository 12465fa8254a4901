// The old-password check of the Windows build, through its logon helper:
// each answer of the system's logon, with a stand-in of the logon linked into
// a helper program of the tests (LogonDouble.cpp), as the connection's log
// and the throttle see it; the real helper on this system; and the token
// check that keeps a logon that proves nothing from passing for a verdict.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "log/LogFile.h"
#include "platform/Module.h"
#include "platform/Text.h"
#include "platform/win32/Win32.h"
#include "processing/LogonHelper.h"
#include "processing/OldPasswordValidation.h"
#include "script/AppPaths.h"
#include "tests/common/Settings.h"

namespace {

constexpr char kRight[] = "Right-0ld";
constexpr char kWrong[] = "Wr0ng-0ld";
constexpr char kDenied[] = "Invalid username or password";
constexpr char kNoDomain[] = "Invalid or unreachable domain";

class LogonHelperTest : public ::testing::Test {
 protected:
  void UseHelper(const CString& strProgram) {
    StopLogonHelpers();
    ASSERT_TRUE(SetEnv(u"CREDFLOW_NTLM_HELPER", GetAppPaths().GetModuleDirectory() + strProgram));
  }
  // An account is locked out of the checks after three failures (the
  // default is ten) within the window.
  static constexpr int kFailures = 3;
  void SetUp() override { SetSetting(CControllerSettings::kOldPasswordAccountFailures, kFailures); }
  void TearDown() override {
    StopLogonHelpers();
    UnsetEnv(u"CREDFLOW_NTLM_HELPER");
    SetSetting(CControllerSettings::kOldPasswordAccountFailures, 10);
  }

  // One check as a connection runs it: its verdict, its reply, and the lines
  // of its log after the time line.
  static BOOL Validate(const char* domain, const char* user, const char* password, DWORD dwAddress,
                       std::string& reply, std::vector<std::string>& lines) {
    CLogFile log;
    log.MakePrivate(101);
    CString strReply = u"stale";
    const BOOL bResult = ValidateOldPassword(log, FromUtf8(domain), FromUtf8(user), FromUtf8(password), dwAddress,
                                             strReply);
    reply = ToUtf8(strReply);
    lines.clear();
    for (size_t i = 1; i < log.GetBuffer().size(); ++i) lines.push_back(ToUtf8(log.GetBuffer()[i]));
    return bResult;
  }
};

// Every case is checked one time more than an account's failures lock it
// out: a refusal the throttle counts locks the last check out without asking
// the helper, so that its log has no state and ends in the answer of a wrong
// password.
TEST_F(LogonHelperTest, EachAnswerOfTheSystemsLogonReachesTheReplyAndTheLog) {
  UseHelper(u"credflow-ntlm-double.exe");
  struct Case {
    const char *domain, *user, *password;
    BOOL expected;
    const char* reply;
    const char* info;  // the Info line, or nullptr
    bool counted;      // towards the lock-out of the account
  } cases[] = {
      {"CORP", "plain", kRight, TRUE, "", nullptr, false},
      {"CORP", "plain", kWrong, FALSE, kDenied, nullptr, true},
      {"CORP", "must-change", kRight, TRUE, "", "The password must be changed at the next logon", false},
      {"CORP", "must-change", kWrong, FALSE, kDenied, nullptr, true},
      {"CORP", "password-expired", kRight, TRUE, "", "The password has expired", false},
      {"CORP", "password-expired", kWrong, FALSE, kDenied, nullptr, true},
      {"CORP", "account-expired", kRight, FALSE, kDenied, "The account has expired", false},
      {"CORP", "account-expired", kWrong, FALSE, kDenied, nullptr, true},
      {"CORP", "disabled", kRight, FALSE, kDenied, "The account is disabled", false},
      {"CORP", "disabled", kWrong, FALSE, kDenied, nullptr, true},
      {"CORP", "locked-out", kRight, FALSE, kDenied, "The account is locked out", false},
      {"CORP", "locked-out", kWrong, FALSE, kDenied, "The account is locked out", false},
      {"CORP", "restricted", kRight, FALSE, kDenied, "The account's restrictions refuse the logon", false},
      {"CORP", "logon-hours", kRight, FALSE, kDenied, "The account may not log on at this time", false},
      {"CORP", "workstation", kRight, FALSE, kDenied, "The account may not log on from this computer", false},
      // Any other error fails closed, and is not the password's.
      {"CORP", "not-granted", kRight, FALSE, kDenied,
       "The logon failed with error 1385 - Logon failure: the user has not been granted the requested logon type "
       "at this computer.",
       false},
      {"CORP", "not-shown", kRight, FALSE, kDenied,
       "The system reported a logon that its token does not show; the password is taken as not checked", false},
      // A domain nobody answers for is counted, so that checks cannot probe
      // which domains exist.
      {"NODC", "plain", kRight, FALSE, kNoDomain, nullptr, true},
      {"NOSUCH", "plain", kRight, FALSE, kNoDomain, nullptr, true},
  };
  DWORD dwAddress = 0x7F000100;
  for (const Case& c : cases) {
    const std::string what = std::string(c.domain) + "\\" + c.user + " " + c.password;
    // The same account in a domain of its own for each case, so that the
    // cases' counts do not meet.
    const std::string domain = std::string(c.domain) == "CORP" ? "CORP" + std::to_string(dwAddress) : c.domain;
    const std::string user = std::string(c.domain) == "CORP" ? c.user : c.user + std::to_string(dwAddress);
    for (int i = 0; i <= kFailures; ++i) {
      const bool bLockedOut = c.counted && i == kFailures;
      std::string reply;
      std::vector<std::string> lines;
      const BOOL bResult = Validate(domain.c_str(), user.c_str(), c.password, dwAddress++, reply, lines);
      std::vector<std::string> want = {"Validating old password", "Domain ....: " + domain, "Username ..: " + user};
      if (c.info && !bLockedOut) want.push_back(std::string("Info ..: ") + c.info);
      if (c.counted && i == kFailures - 1) {
        std::string account = domain + "\\" + user;
        for (char& ch : account) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        want.push_back("Warn ..: Old-password checks for " + account +
                       " locked out for 600 seconds after " + std::to_string(kFailures) + " failed checks");
      }
      if (bLockedOut) {
        EXPECT_EQ(bResult, FALSE) << what;
        EXPECT_EQ(reply, kDenied) << what;
        want.push_back(std::string("Error .: Status ....: (0) ") + kDenied);
      } else {
        EXPECT_EQ(bResult, c.expected) << what << " #" << i;
        EXPECT_EQ(reply, c.reply) << what << " #" << i;
        want.push_back(c.expected ? "Status ....: (1) " : std::string("Error .: Status ....: (0) ") + c.reply);
      }
      EXPECT_EQ(lines, want) << what << " #" << i;
    }
  }
}

// Whatever this system's logon is (under Wine there is no LogonUserExW), a
// made-up account is never accepted by the helper the controller runs.
TEST_F(LogonHelperTest, TheRealHelperAcceptsNoMadeUpAccount) {
  UseHelper(CREDFLOW_REAL_HELPER);
  for (const char* password : {kRight, "", "x"}) {
    CString strMessage, strFailure;
    LogonState state = LogonState::kNone;
    DWORD dwStatus = 0;
    EXPECT_EQ(CheckDomainLogonInHelper(u"NOTADOMAIN", u"nobody-here", FromUtf8(password), strMessage, strFailure,
                                       state, dwStatus),
              FALSE);
    EXPECT_TRUE(strFailure.IsEmpty()) << ToUtf8(strFailure);
    EXPECT_TRUE(ToUtf8(strMessage) == kDenied || ToUtf8(strMessage) == kNoDomain) << ToUtf8(strMessage);
  }
}

// What a logon stand-in hands out (Wine's LogonUserW: success with a made-up
// handle; others: a copy of the caller's own token) shows no logon.
TEST_F(LogonHelperTest, ATokenThatShowsNoNewNetworkLogonIsNotBelieved) {
  void* hOwn = nullptr;
  ASSERT_EQ(win32::OpenToken(win32::CurrentProcess(), 0x0008 /* TOKEN_QUERY */, &hOwn), 0u);
  EXPECT_FALSE(win32::TokenShowsNetworkLogon(hOwn));
  win32::CloseKernelHandle(hOwn);
  EXPECT_FALSE(win32::TokenShowsNetworkLogon(reinterpret_cast<void*>(std::uintptr_t{0xDEADBEEF})));
  EXPECT_FALSE(win32::TokenShowsNetworkLogon(nullptr));
}

}  // namespace
