// The sync hook's parts and the two hooks as programs, without a domain
// controller: samba-tool's LDIF as it writes it, the queue across sessions,
// and credflow-samba-sync and credflow-samba-check run as samba-tool and
// samba run them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "listener/NotificationPacket.h"

#include "platform/Socket.h"
#include "platform/Text.h"
#include "tests/common/RefusingPort.h"
#include "tests/registry/Process.h"
#include "tools/samba/ChangeQueue.h"
#include "tools/samba/SambaLdif.h"
#include "tools/samba/SyncState.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What samba-tool 4.17 wrote for an account (measured), with a password.
const char* const kAliceLdif =
    "dn: CN=alice,CN=Users,DC=corp,DC=credflow,DC=test\n"
    "objectGUID: 76947506-a007-4fe8-91b1-4ea73719ec0c\n"
    "sAMAccountName: alice\n"
    "userPrincipalName: alice@corp.credflow.test\n"
    "pwdLastSet: 134434331784018910\n"
    "userAccountControl: 512\n"
    "memberOf: CN=Domain Admins,CN=Users,DC=corp,DC=credflow,DC=test\n"
    "memberOf:: Q049U2FsZXMgXCtcMkMgTWFya2V0aW5nLENOPVVzZXJzLERDPWNvcnA=\n"
    "virtualClearTextUTF8:: T2xkLVNlY3JldDE=\n"
    "\n";

struct CTempFolder {
  fs::path path;
  CTempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "credflow-samba-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~CTempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(SambaLdif, ReadsTheAttributesOfAnAccountAsSambaToolWritesThem) {
  CSyncedAccount a;
  CString strError;
  ASSERT_TRUE(ParseSyncedAccount(kAliceLdif, a, strError)) << ToUtf8(strError);
  EXPECT_EQ(a.strAccount, u"alice");
  EXPECT_EQ(a.strPrincipal, u"alice@corp.credflow.test");
  EXPECT_EQ(a.strGuid, u"76947506-a007-4fe8-91b1-4ea73719ec0c");
  EXPECT_EQ(a.nPwdLastSet, 134434331784018910ull);
  EXPECT_EQ(a.dwAccountControl, 512u);
  // The second group's name holds an escaped "+" and a hexadecimal ",".
  EXPECT_EQ(a.astrGroups, (CStringArray{u"Domain Admins", u"Sales +, Marketing"}));
  ASSERT_TRUE(a.bPassword);
  EXPECT_EQ(a.strPassword, u"Old-Secret1");
}

TEST(SambaLdif, FoldedLinesCommentsAndAnAccountWithoutPassword) {
  CSyncedAccount a;
  CString strError;
  const char* const ldif =
      "# Passwords[3]\n"
      "dn: CN=Administrator,CN=Users,\n DC=corp,DC=test\n"
      "objectGUID: 6bb83239-cd71-4ba7-\n 8fa6-c02379847383\n"
      "sAMAccountName: Administrator\n"
      "pwdLastSet: 0\n";
  ASSERT_TRUE(ParseSyncedAccount(ldif, a, strError)) << ToUtf8(strError);
  EXPECT_EQ(a.strGuid, u"6bb83239-cd71-4ba7-8fa6-c02379847383");
  EXPECT_FALSE(a.bPassword);
  EXPECT_TRUE(a.bPwdLastSet);
  EXPECT_EQ(a.nPwdLastSet, 0u);
}

TEST(SambaLdif, RefusesWhatIsNotAnAccountsLdif) {
  struct Case {
    const char* ldif;
    const char16_t* error;
  } cases[] = {
      {"objectGUID: 1-2\n", u"the object has no sAMAccountName"},
      {"sAMAccountName: bob\n", u"the object has no objectGUID"},
      {"sAMAccountName: bob\nobjectGUID: 1\nsAMAccountName: eve\n", u"sAMAccountName is given twice"},
      {"sAMAccountName: bob\nobjectGUID: 1\nvirtualClearTextUTF8:: eA=\n",
       u"the base64 value of virtualClearTextUTF8 does not decode"},
      {"sAMAccountName: bob\nobjectGUID: 1\nvirtualClearTextUTF8:: e!==\n",
       u"the base64 value of virtualClearTextUTF8 does not decode"},
      {"sAMAccountName: bob\nobjectGUID: 1\npwdLastSet: -1\n", u"pwdLastSet is not a number"},
      {"sAMAccountName: bob\nobjectGUID: 1\npwdLastSet: 99999999999999999999\n", u"pwdLastSet is not a number"},
      {"sAMAccountName: bob\nobjectGUID: ../../x\n", u"the objectGUID is not a GUID"},
      {"sAMAccountName: bob\nobjectGUID: 1\nvirtualClearTextUTF8:< file:///etc/shadow\n",
       u"a value given by reference is not read"},
      {" folded\nsAMAccountName: bob\n", u"a continued line follows no line"},
      {"no colon here\n", u"a line is not \"name: value\""},
  };
  for (const Case& c : cases) {
    CSyncedAccount a;
    CString strError;
    EXPECT_FALSE(ParseSyncedAccount(c.ldif, a, strError)) << c.ldif;
    EXPECT_EQ(strError, c.error) << c.ldif;
  }
}

TEST(ChangeQueue, SessionsOfTwoProcessesTakeTurnsAndTheFileIsSealed) {
  CTempFolder dir;
  const CString strPath = FromUtf8((dir.path / "queue.dat").string());
  CString strReport, strError;
  {
    CChangeQueue q(strPath);
    ASSERT_TRUE(q.Open(1000, strReport, strError)) << ToUtf8(strError);
    for (const char16_t* pw : {u"First-Pa55", u"Second-Pa55"}) {
      CNotifyRequest r;
      r.strUserName = u"alice";
      r.strSystem = u"CORP";
      r.strPassword = pw;
      r.dwFlags = PACKET_FORWARD;
      ASSERT_TRUE(q.Queue().Add(r, nullptr, strError)) << ToUtf8(strError);
    }
    // Another session waits for this one, and gives up at its limit.
    CChangeQueue other(strPath);
    EXPECT_FALSE(other.Open(50, strReport, strError));
    EXPECT_EQ(strError, strPath + u" is in use by another process");
    // ... and has it once this one has ended.
    std::thread end([&] {
      std::this_thread::sleep_for(100ms);
      q.Close();
    });
    EXPECT_TRUE(other.Open(5000, strReport, strError)) << ToUtf8(strError);
    end.join();
    EXPECT_EQ(other.Queue().GetCount(), 2u);
  }
  const std::string sealed = ReadAll(dir.path / "queue.dat");
  EXPECT_FALSE(sealed.empty());
  EXPECT_EQ(sealed.find("Pa55"), std::string::npos);
  EXPECT_EQ(fs::status(dir.path / "queue.dat.key").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SyncState, NewPasswordsAreThoseSetSinceForwardingBeganOrChangedSinceTheLastOne) {
  CTempFolder dir;
  const CString strPath = FromUtf8((dir.path / "state").string());
  CString strError;
  const std::uint64_t nSince = CSyncState::DirectoryTime(1798959600);
  CSyncState state(strPath);
  ASSERT_TRUE(state.Load(nSince, strError));
  EXPECT_TRUE(state.IsFresh());
  ASSERT_TRUE(state.Save(strError));
  EXPECT_FALSE(state.IsNew(u"guid-a", nSince - 1)) << "set before forwarding began";
  EXPECT_TRUE(state.IsNew(u"guid-a", nSince + 5));
  ASSERT_TRUE(state.Record(u"guid-a", nSince + 5, strError));

  CSyncState again(strPath);
  ASSERT_TRUE(again.Load(nSince + 1000, strError));
  EXPECT_FALSE(again.IsFresh());
  EXPECT_EQ(again.GetSince(), nSince);
  EXPECT_FALSE(again.IsNew(u"guid-a", nSince + 5)) << "only renamed, disabled or enabled";
  EXPECT_TRUE(again.IsNew(u"guid-a", 0)) << "set with a change at the next logon";
  std::ofstream(dir.path / "state", std::ios::app) << "guid-b many\n";
  EXPECT_FALSE(again.Load(nSince, strError));
}

// The hooks as programs, with a configuration of the test's own.
class SambaHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteConfig("controller 127.0.0.1:" + std::to_string(m_refusing.Port()) + "\n");
  }
  void WriteConfig(const std::string& extra) {
    std::ofstream(Config()) << "queue " << (m_dir.path / "queue.dat").string() << "\n"
                            << "log " << (m_dir.path / "client.log").string() << "\n"
                            << "domain corp\nexclude svc-*\ntimeout 30\n"
                            << extra;
  }
  fs::path Config() const { return m_dir.path / "client.cfg"; }
  std::string Log() const { return ReadAll(m_dir.path / "client.log"); }

  // credflow-samba-sync as samba-tool runs it: no argument, the LDIF on
  // standard input; its exit code and reply.
  int Sync(const std::string& ldif, std::string& reply) {
    CChild child({std::string(CREDFLOW_MODULE_DIR) + "/credflow-samba-sync"},
                 {{"CREDFLOW_CLIENT_CONFIG", Config().string()}}, ldif);
    std::string err;
    const int code = child.Finish(reply, err, 60000);
    reply += err;
    return code;
  }
  size_t Queued() {
    CChangeQueue q(FromUtf8((m_dir.path / "queue.dat").string()));
    CString strReport, strError;
    if (!q.Open(5000, strReport, strError)) return 999;
    return q.Queue().GetCount();
  }

  CTempFolder m_dir;
  CRefusingPort m_refusing;
};

TEST_F(SambaHooks, SyncQueuesOnlyNewPasswordsOfReportedAccountsAndAnswersSambaTool) {
  auto account = [](const std::string& name, const std::string& guid, const std::string& pwdLastSet,
                    bool bPassword = true) {
    return "dn: CN=" + name + ",CN=Users,DC=corp\nobjectGUID: " + guid + "\nsAMAccountName: " + name +
           "\npwdLastSet: " + pwdLastSet + "\nuserAccountControl: 512\n" +
           (bPassword ? "virtualClearTextUTF8:: TmV3LVNlY3JldDM=\n" : "");
  };
  // Times after now, so that the first call's "since" lies before them.
  const std::string later = std::to_string(CSyncState::DirectoryTime(std::time(nullptr) + 3600));
  struct Case {
    std::string ldif;
    const char* reply;
    size_t queued;
  } cases[] = {
      {account("alice", "a1", "1000"), "DONE-EXIT: alice: no new password\n", 0},  // set before forwarding began
      {account("alice", "a1", later), "DONE-EXIT: alice: queued\n", 1},
      {account("alice", "a1", later), "DONE-EXIT: alice: no new password\n", 1},  // renamed or disabled
      {account("Administrator", "a2", later, false), "DONE-EXIT: Administrator: no password given\n", 1},
      {account("WS1$", "a3", later), "DONE-EXIT: WS1$: not reported\n", 1},
      {account("krbtgt", "a4", later), "DONE-EXIT: krbtgt: not reported\n", 1},
      {account("svc-backup", "a5", later), "DONE-EXIT: svc-backup: not reported\n", 1},
      {"garbage\n", "DONE-EXIT: passed over: a line is not \"name: value\"\n", 1},
      {account("bob", "b1", "0"), "DONE-EXIT: bob: no new password\n", 1},
      {account("bob", "b1", later), "DONE-EXIT: bob: queued\n", 2},
  };
  for (const Case& c : cases) {
    std::string reply;
    EXPECT_EQ(Sync(c.ldif, reply), 0) << c.ldif;
    EXPECT_EQ(reply, c.reply) << c.ldif;
    EXPECT_EQ(Queued(), c.queued) << c.ldif;
  }
  const std::string log = Log();
  EXPECT_NE(log.find("WS1$: not reported (a machine account)"), std::string::npos) << log;
  EXPECT_NE(log.find("svc-backup: not reported (excluded by name)"), std::string::npos) << log;
  EXPECT_NE(log.find("CORP\\bob: new password queued (2 in the queue)"), std::string::npos) << log;
  EXPECT_EQ(log.find("New-Secret3"), std::string::npos);
  EXPECT_EQ(ReadAll(m_dir.path / "queue.dat").find("New-Secret3"), std::string::npos);
}

TEST_F(SambaHooks, SyncFailsToSambaToolWhenTheQueueCannotTakeTheChange) {
  // The queue's folder is a file: nothing can be queued there.
  WriteConfig("controller 127.0.0.1\n");
  std::ofstream(Config(), std::ios::app) << "queue " << (m_dir.path / "client.cfg" / "queue.dat").string() << "\n";
  const std::string ldif = "objectGUID: c1\nsAMAccountName: carol\npwdLastSet: " +
                           std::to_string(CSyncState::DirectoryTime(std::time(nullptr) + 60)) +
                           "\nvirtualClearTextUTF8:: TmV3LVNlY3JldDM=\n";
  std::string reply;
  EXPECT_EQ(Sync(ldif, reply), 1);
  EXPECT_EQ(reply.rfind("FAILED: ", 0), 0u) << reply;
  EXPECT_NE(Log().find("samba-tool will give the change again"), std::string::npos) << Log();
}

// A controller that takes the connection and never answers.
TEST_F(SambaHooks, CheckAnswersWithinItsDeadlineWhenTheControllerHangsAsUnansweredSays) {
  SOCKET hung = socket(AF_INET, SOCK_STREAM, 0);
  SOCKADDR_IN a{};
  a.sin_family = AF_INET;
  a.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(hung, reinterpret_cast<const SOCKADDR*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(hung, 8), 0);
  int n = sizeof a;
  getsockname(hung, reinterpret_cast<SOCKADDR*>(&a), &n);
  const std::string strHung = "controller 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\n";
  struct Case {
    const char* policy;
    const char* account;
    int code;
    const char* line;
  } cases[] = {
      {"", "alice", 0, "alice: no controller answered; the new password is accepted, as \"unanswered accept\" says"},
      {"unanswered refuse\n", "alice", 1,
       "alice: no controller answered; the new password is refused, as \"unanswered refuse\" says"},
      {"unanswered refuse\n", "svc-web", 0, "svc-web: accepted without a check (excluded by name)"},
  };
  for (const Case& c : cases) {
    WriteConfig(strHung + c.policy);
    const auto start = std::chrono::steady_clock::now();
    CChild child({std::string(CREDFLOW_MODULE_DIR) + "/credflow-samba-check", "--config", Config().string()},
                 {{"SAMBA_CPS_ACCOUNT_NAME", c.account}}, "Hung-Pa55w0rd");
    std::string out, err;
    EXPECT_EQ(child.Finish(out, err, 20000), c.code) << c.account << out << err;
    // Samba stops the script after 10 s and refuses the password then.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
    EXPECT_NE(Log().find(c.line), std::string::npos) << Log();
  }
  EXPECT_EQ(Log().find("Hung-Pa55w0rd"), std::string::npos);
  closesocket(hung);
}

}  // namespace
