// The old-password check against a user file, through the real GSSAPI and
// its NTLMSSP mechanism.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "log/LogFile.h"
#include "platform/Security.h"
#include "platform/Text.h"
#include "processing/LogonHelper.h"
#include "processing/OldPasswordValidation.h"

namespace fs = std::filesystem;

namespace {

// NT hashes of "Hash4Erin!" and "Dave's pass" (Samba-format entries).
constexpr char kErinHash[] = "85D5D65DBE2B398D92B65DABFB2615B8";
constexpr char kDaveHash[] = "A012A6111490C08260582E1C862E8C87";

class OldPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("credflow-oldpw-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(m_dir);
    m_userFile = m_dir / "ntlm-users";
    std::ofstream out(m_userFile);
    out << "# site accounts\n"
        << "CORP:alice:Secret1\n"
        << "CORP:bob:pw with blanks and \"quotes\" $x @y \\z\n"
        // A password beyond Basic Latin: the file is UTF-8, the packet's text ANSI.
        << "CORP:chloe:P\xC3\xA4ssw\xC3\xB6rd\xE2\x82\xAC\n"
        // What a system written "DOM\X" would reach if it were split.
        << "DOM:X\\alice:Secret1\n"
        << "SMB\\dave:1000:NO PASSWORD*********************:" << kDaveHash << ":[U          ]:LCT-00000000:\n";
    out.close();
    setenv("NTLM_USER_FILE", m_userFile.c_str(), 1);
    setenv("CREDFLOW_NTLM_HELPER", CREDFLOW_MODULE_DIR "/credflow-ntlm", 1);
  }
  void AddDomainlessEntry() {
    std::ofstream(m_userFile, std::ios::app)
        << "erin:1001:NO PASSWORD*********************:" << kErinHash << ":[U          ]:LCT-00000000:\n";
  }
  void TearDown() override {
    // Helpers keep the environment they started with.
    StopLogonHelpers();
    unsetenv("NTLM_USER_FILE");
    unsetenv("CREDFLOW_NTLM_HELPER");
    fs::remove_all(m_dir);
  }

  fs::path m_dir;
  fs::path m_userFile;
};

struct LogonCase {
  const char16_t* domain;
  const char16_t* user;
  const char16_t* password;
  BOOL expected;
  const char16_t* message;
};

TEST_F(OldPasswordTest, VerdictsAgainstTheUserFile) {
  const LogonCase cases[] = {
      {u"CORP", u"alice", u"Secret1", TRUE, u""},
      {u"corp", u"ALICE", u"Secret1", TRUE, u""},
      {u"sMb", u"DAVE", u"Dave's pass", TRUE, u""},
      {u"CORP", u"bob", u"pw with blanks and \"quotes\" $x @y \\z", TRUE, u""},
      {u"CORP", u"chloe", u"P\u00e4ssw\u00f6rd\u20ac", TRUE, u""},
      {u"CORP", u"alice", u"secret1", FALSE, u"Invalid username or password"},
      {u"CORP", u"alice", u"", FALSE, u"Invalid username or password"},
      {u"CORP", u"nobody", u"Secret1", FALSE, u"Invalid username or password"},
      {u"ELSEWHERE", u"alice", u"Secret1", FALSE, u"Invalid or unreachable domain"},
      {u"SMB", u"dave", u"Dave's pass", TRUE, u""},
      {u"SMB", u"dave", u"Dave's pas", FALSE, u"Invalid username or password"},
      {u"SMB", u"alice", u"Secret1", FALSE, u"Invalid username or password"},
  };
  for (const LogonCase& c : cases) {
    CString strMessage = u"stale";
    BOOL bResult = CheckDomainLogon(c.domain, c.user, c.password, strMessage);
    EXPECT_EQ(bResult, c.expected) << ToUtf8(CString(c.domain)) << "\\" << ToUtf8(CString(c.user));
    EXPECT_EQ(ToUtf8(strMessage), ToUtf8(CString(c.message))) << ToUtf8(CString(c.user));
  }
}

// Names longer than an account can have are answered as an unknown account
// or domain; the longest pair within the limits reaches the mechanism and is
// answered without harm.
TEST_F(OldPasswordTest, NamesBeyondTheLimitsAreAnsweredAsUnknown) {
  auto repeat = [](char16_t ch, int n) { return CString(std::u16string(static_cast<size_t>(n), ch).c_str()); };
  const char16_t* kNoDomain = u"Invalid or unreachable domain";
  const char16_t* kDenied = u"Invalid username or password";
  struct Case {
    CString domain, user;
    const char16_t* message;
  } cases[] = {
      {repeat(u'd', 1000), u"alice", kNoDomain},
      {u"CORP", repeat(u'u', 1000), kDenied},
      {repeat(u'd', 600), repeat(u'u', 600), kNoDomain},
      {repeat(u'd', 256), u"alice", kNoDomain},
      {u"CORP", repeat(u'u', 257), kDenied},
      // Within the lengths, but beyond what the mechanism takes once the
      // names are UTF-8.
      {repeat(u'\u00e9', 255), repeat(u'\u00e9', 256), kDenied},
      {repeat(u'\u00e9', 255), u"abc", kDenied},
      // The longest pairs that reach the mechanism.
      {repeat(u'd', 255), repeat(u'u', 256), kNoDomain},
      {repeat(u'\u00e9', 255), u"ab", kNoDomain},
      {u"CORP", repeat(u'u', 256), kDenied},
      // A system is a domain as a whole, never split into domain and user.
      {u"DOM\\X", u"alice", kNoDomain},
  };
  for (const Case& c : cases) {
    CString strMessage;
    EXPECT_FALSE(CheckDomainLogon(c.domain, c.user, u"Secret1", strMessage))
        << c.domain.GetLength() << "+" << c.user.GetLength();
    EXPECT_EQ(ToUtf8(strMessage), ToUtf8(CString(c.message))) << c.domain.GetLength() << "+" << c.user.GetLength();
  }
  // The fixture's split form is an account of its own.
  CString strMessage;
  EXPECT_TRUE(CheckDomainLogon(u"DOM", u"X\\alice", u"Secret1", strMessage)) << ToUtf8(strMessage);
}

TEST_F(OldPasswordTest, EntryWithoutDomainAnswersForEveryDomain) {
  AddDomainlessEntry();
  const LogonCase cases[] = {
      {u"ANYDOM", u"erin", u"Hash4Erin!", TRUE, u""},
      {u"ANYDOM", u"erin", u"wrong", FALSE, u"Invalid username or password"},
      {u"ANYDOM", u"alice", u"Secret1", FALSE, u"Invalid username or password"},
  };
  for (const LogonCase& c : cases) {
    CString strMessage;
    EXPECT_EQ(CheckDomainLogon(c.domain, c.user, c.password, strMessage), c.expected);
    EXPECT_EQ(ToUtf8(strMessage), ToUtf8(CString(c.message))) << ToUtf8(CString(c.user));
  }
}

TEST_F(OldPasswordTest, MissingUserFileMeansNoDomainAnswers) {
  setenv("NTLM_USER_FILE", (m_dir / "absent").c_str(), 1);
  CString strMessage;
  EXPECT_FALSE(CheckDomainLogon(u"CORP", u"alice", u"Secret1", strMessage));
  EXPECT_EQ(ToUtf8(strMessage), "Invalid or unreachable domain");
}

TEST_F(OldPasswordTest, WithoutUserFileAHostWithoutWinbindKnowsNoDomain) {
  if (fs::exists("/run/samba/winbindd/pipe") || fs::exists("/var/run/samba/winbindd/pipe")) {
    GTEST_SKIP() << "winbind runs on this host";
  }
  unsetenv("NTLM_USER_FILE");
  CString strMessage;
  EXPECT_FALSE(CheckDomainLogon(u"CORP", u"alice", u"Secret1", strMessage));
  EXPECT_EQ(ToUtf8(strMessage), "Invalid or unreachable domain");
}

TEST_F(OldPasswordTest, UserFileIsReadAtEveryCheck) {
  CString strMessage;
  ASSERT_TRUE(CheckDomainLogon(u"CORP", u"alice", u"Secret1", strMessage));
  std::ofstream(m_userFile) << "CORP:alice:Changed2\n";
  EXPECT_FALSE(CheckDomainLogon(u"CORP", u"alice", u"Secret1", strMessage));
  EXPECT_TRUE(CheckDomainLogon(u"CORP", u"alice", u"Changed2", strMessage));
}

TEST_F(OldPasswordTest, MissingSecurityLibraryRejectsWithEmptyText) {
  setenv("CREDFLOW_GSSAPI_LIBRARY", "libcredflow-no-such-gssapi.so.9", 1);
  CString strMessage = u"stale";
  EXPECT_FALSE(CheckDomainLogon(u"CORP", u"alice", u"Secret1", strMessage));
  EXPECT_TRUE(strMessage.IsEmpty());
  unsetenv("CREDFLOW_GSSAPI_LIBRARY");
  EXPECT_TRUE(CheckDomainLogon(u"CORP", u"alice", u"Secret1", strMessage));
}

TEST_F(OldPasswordTest, MissingMechanismRejectsWithoutUsingThePackage) {
  // A mechanism list that names no mechanism: the library loads, the
  // package does not exist.
  // The library reads its list once per process, so the check runs in a
  // fresh one.
  fs::path conf = m_dir / "no-mechanisms.conf";
  std::ofstream(conf) << "# none\n";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("GSS_MECH_CONFIG", conf.c_str(), 1);
        CString strMessage;
        BOOL b = CheckDomainLogon(u"CORP", u"alice", u"Secret1", strMessage);
        std::exit(!b && strMessage == u"QuerySecurityPackageInfo failed with 80090305" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(OldPasswordTest, ValidateLogsTheStatusLineAndNeverThePassword) {
  struct Case {
    const char16_t* password;
    BOOL expected;
    const char* status;
  } cases[] = {
      {u"Secret1", TRUE, "Status ....: (1) "},
      {u"Secret1-but-wrong", FALSE, "Error .: Status ....: (0) Invalid username or password"},
  };
  for (const Case& c : cases) {
    CLogFile log;
    log.MakePrivate(101);
    CString strReply = u"OK";
    EXPECT_EQ(ValidateOldPassword(log, u"CORP", u"alice", c.password, 0x7F000001, strReply), c.expected);
    const CStringArray& lines = log.GetBuffer();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(ToUtf8(lines[0]).rfind("Time ..: ", 0), 0u);
    EXPECT_EQ(ToUtf8(lines[1]), "Validating old password");
    EXPECT_EQ(ToUtf8(lines[2]), "Domain ....: CORP");
    EXPECT_EQ(ToUtf8(lines[3]), "Username ..: alice");
    EXPECT_EQ(ToUtf8(lines[4]), c.status);
    for (const CString& line : lines) EXPECT_EQ(line.Find(u"Secret1"), -1) << ToUtf8(line);
    EXPECT_EQ(strReply.IsEmpty(), c.expected == TRUE);
  }
}

TEST_F(OldPasswordTest, ConcurrentChecksGiveEveryVerdictRight) {
  constexpr int kThreads = 8, kChecksPerThread = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kChecksPerThread; ++i) {
        bool bGood = (i + t) % 3 != 0;
        bool bOtherDomain = (i + t) % 5 == 0;
        CString strMessage;
        BOOL b = CheckDomainLogon(bOtherDomain ? u"OTHER" : u"CORP", u"alice", bGood ? u"Secret1" : u"Wrong1",
                                  strMessage);
        const char16_t* expected = bOtherDomain ? u"Invalid or unreachable domain"
                                   : bGood      ? u""
                                                : u"Invalid username or password";
        if (b != (bGood && !bOtherDomain) || !(strMessage == expected)) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The NT hash is MD4 over the password's UTF-16LE bytes; these inputs are
// MD4's reference messages read as UTF-16LE, from one block to two and the
// padding that spills into a block of its own.
TEST(NtPasswordHash, MatchesReferenceDigests) {
  auto asUtf16 = [](std::string_view bytes) {
    std::u16string s;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      s += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return s;
  };
  struct Case {
    std::u16string input;
    const char* hex;
  } cases[] = {
      {u"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {u"password", "8846f7eaee8fb117ad06bdd830b7586c"},
      {asUtf16("message digest"), "d9130a8164549fe818874806e1c7014b"},
      {asUtf16("abcdefghijklmnopqrstuvwxyz"), "d79e1c308aa5bbcdeea8ed63df412da9"},
      {asUtf16("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
       "043f8582f241db351ce627e153e7f0e4"},
      {asUtf16("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const Case& c : cases) {
    char szHex[33];
    NtPasswordHashHex(c.input.data(), c.input.size(), szHex);
    EXPECT_STREQ(szHex, c.hex);
  }
}

}  // namespace
