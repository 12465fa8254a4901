#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "listener/RetryList.h"
#include "log/LogFile.h"
#include "platform/Text.h"
#include "support/RegistryKey.h"
#include "tests/retry/RetryTestEnv.h"

namespace fs = std::filesystem;
using namespace retrytest;

namespace {

// An agent played in the test: records what it was sent, fails or not.
class CFakeDeliverer : public CRetryDeliverer {
 public:
  CRetryOutcome Deliver(const CRetryEntry& entry, CLogFile&) override {
    {
      std::unique_lock<std::mutex> l(m_lock);
      m_attempts.push_back(ToUtf8(entry.m_strUserName) + "=" + ToUtf8(entry.m_astrMasks.at(0)));
      m_inFlight = true;
      m_changed.notify_all();
      m_changed.wait(l, [this] { return !m_bHold; });
      m_inFlight = false;
    }
    CRetryOutcome o;
    o.bDelivered = m_bUp;
    o.bUnreachable = !m_bUp;
    if (!m_bUp) o.strError = u"Connect failure: Connection refused";
    if (m_bUp) o.astrScriptOutput = {CString(u"{{SW echoed ") + entry.m_astrMasks.at(0)};
    return o;
  }
  void Hold(bool b) {
    std::lock_guard<std::mutex> l(m_lock);
    m_bHold = b;
    m_changed.notify_all();
  }
  void WaitInFlight() {
    std::unique_lock<std::mutex> l(m_lock);
    m_changed.wait(l, [this] { return m_inFlight; });
  }
  std::vector<std::string> Attempts() {
    std::lock_guard<std::mutex> l(m_lock);
    return m_attempts;
  }
  std::atomic<bool> m_bUp{false};

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_bHold = false;
  bool m_inFlight = false;
  std::vector<std::string> m_attempts;
};

class RetryListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env();
    SetRetrySettings(10, 60);
    std::ofstream(Env().Dir() / "log.txt", std::ios::trunc);
  }
  CLogFile m_log;  // the distribution's connection log
  std::int64_t m_now = kNoon;
  CRetryList m_list{[this] { return m_now; }};
  CFakeDeliverer m_agent;
};

TEST_F(RetryListTest, TenMinuteIntervalAndGiveUpAfterSixtyMinutes) {
  m_list.Queue(Entry(u"10.0.0.5", u"alice", u"Pw-One", m_now), m_log);
  struct Step {
    int nMinutes;
    size_t nAttempts;
    size_t nLeft;
  } steps[] = {{9, 0, 1}, {10, 1, 1}, {15, 1, 1}, {20, 2, 1}, {59, 3, 1}, {61, 3, 0}};
  for (const Step& s : steps) {
    m_now = kNoon + s.nMinutes * 60;
    m_list.RunPass(m_agent);
    EXPECT_EQ(m_agent.Attempts().size(), s.nAttempts) << "at +" << s.nMinutes << " min";
    EXPECT_EQ(m_list.GetCount(), s.nLeft) << "at +" << s.nMinutes << " min";
  }
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "Giving up."), 1);
  EXPECT_EQ(Count(log, "Error .: Connect failure: Connection refused"), 3);
  EXPECT_EQ(log.find("Pw-One"), std::string::npos);
}

TEST_F(RetryListTest, GiveUpAndSwitchedOffCases) {
  struct Case {
    DWORD dwConnex, dwGiveUp;
    std::int64_t nLater;
    size_t nLeft;
  } cases[] = {
      {1, 0, 0, 1},            // give-up 0: kept within the second it was queued in
      {1, 0, 1, 0},            // and given up in a later one
      {2, 60, 600, 0},         // not exactly 1: retrying is off
      {0, 60, 600, 0},         //
      {1, 0xFFFFFFFF, 600, 1}, // the largest value keeps the entry (no wrap)
  };
  for (const Case& c : cases) {
    GetProductRegistryKey().SetDWORD(u"Retry-Failed-Connex", c.dwConnex);
    GetProductRegistryKey().SetDWORD(u"Retry-Give-Up-Hours", c.dwGiveUp);
    m_list.Reset();
    m_now = kNoon;
    m_list.Queue(Entry(u"10.0.0.5", u"alice", u"Pw", m_now), m_log);
    m_now += c.nLater;
    m_list.RunPass(m_agent);
    EXPECT_EQ(m_list.GetCount(), c.nLeft) << c.dwConnex << "/" << c.dwGiveUp << "/+" << c.nLater;
  }
}

TEST_F(RetryListTest, ShowAndClearRequestsListAndResetThemselves) {
  m_list.Queue(Entry(u"10.0.0.5", u"alice", u"Pw-A", m_now), m_log);
  m_list.Queue(Entry(u"10.0.0.6", u"bob", u"Pw-B", m_now), m_log);
  CRegistryKey& key = GetProductRegistryKey();
  EXPECT_TRUE(key.GetBool(u"Retry-Show-Status", 0)) << "queueing asks for a listing";
  m_list.RunPass(m_agent);
  EXPECT_FALSE(key.GetBool(u"Retry-Show-Status", 0));
  std::string log = LogText();
  EXPECT_NE(log.find("@@ Retry Status"), std::string::npos);
  EXPECT_NE(log.find("Queue size ....: 2"), std::string::npos);
  EXPECT_NE(log.find("    Username ..: bob"), std::string::npos);

  key.SetBool(u"Retry-Clear-List", TRUE);
  m_list.RunPass(m_agent);
  EXPECT_FALSE(key.GetBool(u"Retry-Clear-List", 0));
  EXPECT_EQ(m_list.GetCount(), 0u);
  log = LogText();
  EXPECT_NE(log.find("@@ Clearing Retry List"), std::string::npos);
  EXPECT_NE(log.find("Entries .......: 2"), std::string::npos);
  EXPECT_TRUE(key.GetBool(u"Retry-Show-Status", 0)) << "the next pass shows the empty list";
  m_list.RunPass(m_agent);
  EXPECT_NE(LogText().find("Queue size ....: 0"), std::string::npos);
  EXPECT_TRUE(m_agent.Attempts().empty());
}

TEST_F(RetryListTest, TwoFailuresInOnePassShareOneHeaderAndAnUnreachableAgentIsTriedOnce) {
  GetProductRegistryKey().SetDWORD(u"Retry-Every-Minutes", 0);
  m_list.Queue(Entry(u"10.0.0.5", u"alice", u"Pw-A", m_now), m_log);
  m_list.Queue(Entry(u"10.0.0.6", u"bob", u"Pw-B", m_now), m_log);
  m_list.Queue(Entry(u"10.0.0.6", u"carol", u"Pw-C", m_now), m_log);
  m_list.RunPass(m_agent);
  const std::string log = LogText();
  EXPECT_EQ(Count(log, ": Retrying\r\n"), 1);
  EXPECT_EQ(Count(log, "Info ..: Retrying, agent = "), 2);
  // Last to first within an agent: carol's attempt found 10.0.0.6 down, so
  // bob waits for its next attempt, with a line and his time updated.
  std::vector<std::string> attempts = m_agent.Attempts();
  std::sort(attempts.begin(), attempts.end());
  EXPECT_EQ(attempts, (std::vector<std::string>{"alice=Pw-A", "carol=Pw-C"}));
  EXPECT_EQ(Count(log, "Info ..: 1 more entries for this agent wait for its next attempt"), 1);
  EXPECT_EQ(m_list.GetCount(), 3u);
  for (const CRetryEntry& e : m_list.Snapshot()) EXPECT_EQ(e.m_tLastAttempt, m_now) << ToUtf8(e.m_strUserName);
}

TEST_F(RetryListTest, DeliveredEntryLeavesAndItsMessagesAreShownMasked) {
  m_list.Queue(Entry(u"10.0.0.5", u"alice", u"Pw-Echo", m_now), m_log);
  m_agent.m_bUp = true;
  m_now += 600;
  m_list.RunPass(m_agent);
  EXPECT_EQ(m_list.GetCount(), 0u);
  const std::string log = LogText();
  EXPECT_NE(log.find("Info ..: Update sent to agent"), std::string::npos);
  EXPECT_NE(log.find("Warn ..: echoed ########"), std::string::npos);
  EXPECT_EQ(log.find("Pw-Echo"), std::string::npos);
}

TEST_F(RetryListTest, EveryLineOfThePassIsMaskedWithTheEntrysList) {
  // An agent whose refusal repeats the password, and a user name that holds it.
  struct CEchoingDeliverer : CRetryDeliverer {
    CRetryOutcome Deliver(const CRetryEntry& entry, CLogFile&) override {
      CRetryOutcome o;
      o.strError = CString(u"Login refused for ") + entry.m_astrMasks.at(0);
      return o;
    }
  } agent;
  m_list.Queue(Entry(u"10.0.0.6", u"bob-Pw-In-Error", u"Pw-In-Error", m_now), m_log);
  m_now += 600;
  m_list.RunPass(agent);
  const std::string log = LogText();
  EXPECT_NE(log.find("Error .: Login refused for ########"), std::string::npos) << log;
  EXPECT_NE(log.find("username = 'bob-########'"), std::string::npos) << log;
  EXPECT_EQ(log.find("Pw-In-Error"), std::string::npos) << log;
}


TEST_F(RetryListTest, StopEndsThePassBetweenAttempts) {
  GetProductRegistryKey().SetDWORD(u"Retry-Every-Minutes", 0);
  for (int i = 0; i < 5; ++i) {
    m_list.Queue(Entry(u"10.0.1.1", FromUtf8("user" + std::to_string(i)).GetString(), u"Pw", m_now), m_log);
  }
  std::atomic<bool> stop{false};
  m_agent.Hold(true);
  std::thread pass([&] { m_list.RunPass(m_agent, &stop); });
  m_agent.WaitInFlight();
  stop = true;
  m_agent.Hold(false);
  pass.join();
  EXPECT_EQ(m_agent.Attempts().size(), 1u);
  EXPECT_EQ(m_list.GetCount(), 5u) << "entries stay for the next start";
}

// The list in its journal: what a new list reads back, and what the file
// shows of it.
class RetryJournalTest : public RetryListTest {
 protected:
  void SetUp() override {
    RetryListTest::SetUp();
    m_path = Env().Dir() / "kept.journal";
    fs::remove(m_path);
  }
  void TearDown() override { fs::remove(m_path); }
  std::unique_ptr<CRetryStore> Store(char cKey = 'r') {
    auto p = std::make_unique<CRetryStore>();
    p->strJournalPath = FromUtf8(m_path.string());
    const std::string key(kSealKeyBytes, cKey);
    p->key.Set(key.data());
    return p;
  }
  std::string FileBytes() {
    std::ifstream in(m_path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path m_path;
};

TEST_F(RetryJournalTest, NewListReadsBackTheEntriesAndRequestsAndHidesThem) {
  m_list.SetStore(Store());
  m_list.Queue(Entry(u"10.0.0.5", u"alice", u"Secret-Kept-1", m_now), m_log);
  m_list.Queue(Entry(u"10.0.0.6", u"bob", u"Secret-Kept-2", m_now, 65535), m_log);
  CAcceptedRequest q;
  q.strUserName = u"carol";
  q.strPassword = u"Secret-Pending-3";
  CString strError;
  ASSERT_TRUE(m_list.Accept(q, strError));
  const std::string bytes = FileBytes();
  EXPECT_EQ(bytes.find("Secret"), std::string::npos);
  EXPECT_EQ(bytes.find("alice"), std::string::npos);
  EXPECT_EQ(bytes.find(std::string("a\0l\0i\0c\0e", 9)), std::string::npos);

  m_list.Reset();  // the controller stops
  CRetryList restored([this] { return m_now; });
  restored.SetStore(Store());
  auto entries = restored.Snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].m_strUserName, u"bob");
  EXPECT_EQ(entries[1].m_nPort, 65535);
  EXPECT_EQ(entries[1].m_astrMasks, CStringArray{u"Secret-Kept-2"});
  const auto pending = restored.TakePendingRequests();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].nSequence, q.nSequence);
  EXPECT_EQ(pending[0].strPassword, u"Secret-Pending-3");
  EXPECT_EQ(restored.GetLastSequence(), q.nSequence) << "numbers go on from the last one taken";
  EXPECT_NE(LogText().find("Retry list: 2 entries restored from"), std::string::npos);
  std::vector<CRetryEntry> listed;
  CString strReport;
  ASSERT_EQ(CRetryList::ReadKept(FromUtf8(m_path.string()), Store()->key, listed, strReport), 1);
  EXPECT_EQ(listed.size(), 2u);

  // Under another key the file is set aside, not overwritten.
  restored.Reset();
  CRetryList other([this] { return m_now; });
  other.SetStore(Store('x'));
  EXPECT_EQ(other.GetCount(), 0u);
  EXPECT_NE(LogText().find("set aside as"), std::string::npos);
  for (const auto& f : fs::directory_iterator(Env().Dir())) {
    if (f.path().filename().string().rfind("kept.journal.damaged", 0) == 0) fs::remove(f.path());
  }
}

// The journal grows by a record per change, not by the list: a long list
// costs its changes no more, and is compacted once the file has grown well
// beyond it.
TEST_F(RetryJournalTest, ChangesAppendAndTheJournalIsCompacted) {
  m_list.SetStore(Store());
  for (int i = 0; i < 300; ++i) {
    m_list.Queue(Entry(u"10.0.0.5", FromUtf8("user" + std::to_string(i)).GetString(), u"Pw", m_now), m_log);
  }
  const auto nLong = fs::file_size(m_path);
  m_list.Queue(Entry(u"10.0.0.5", u"one-more", u"Pw", m_now), m_log);
  EXPECT_LT(fs::file_size(m_path) - nLong, 1000u) << "one change, one record";
  // The same user again and again: the list stays at 302 entries while the
  // records pile up, until the journal is written afresh.
  for (int i = 0; i < 1500; ++i) m_list.Queue(Entry(u"10.0.0.6", u"churn", u"Pw", m_now), m_log);
  EXPECT_EQ(m_list.GetCount(), 302u);
  EXPECT_LT(fs::file_size(m_path), 4 * nLong) << "compacted";
  std::vector<CRetryEntry> kept;
  CString strReport;
  ASSERT_EQ(CRetryList::ReadKept(FromUtf8(m_path.string()), Store()->key, kept, strReport), 1);
  EXPECT_EQ(kept.size(), 302u);
}

// Writes fail (the file may grow no further): nothing that could not be
// written is attempted or promised; once the file takes writes again, the
// whole list is written and worked, and a restart never brings back an
// entry that a newer one replaced.
TEST_F(RetryJournalTest, FailedWritesAreNeverShownAsKept) {
  const std::string big(4000, 'x');
  m_list.SetStore(Store());
  auto pA = Entry(u"10.0.0.5", u"alice", u"Pw-A", m_now);
  pA->m_astrScript.push_back(FromUtf8(big));
  m_list.Queue(std::move(pA), m_log);
  std::ofstream(Env().Dir() / "log.txt", std::ios::trunc);

  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = fs::file_size(m_path) + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  CAcceptedRequest q;
  q.strUserName = u"alice";
  q.strPassword = u"Pw-B";
  CString strError;
  const BOOL bAccepted = m_list.Accept(q, strError);
  CRetryEntry agent = *Entry(u"10.0.0.5", u"", u"Pw-B", m_now);
  agent.m_astrScript.push_back(FromUtf8(big));
  const auto plans = m_list.Plan(0, u"alice", {u"Pw-B"}, {&agent});
  m_agent.m_bUp = true;
  m_now += 3600;
  m_list.RunPass(m_agent);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);

  EXPECT_FALSE(bAccepted) << "a request that is not kept is not promised";
  EXPECT_NE(ToUtf8(strError).find("cannot be kept"), std::string::npos) << ToUtf8(strError);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].kind, CRetryList::CPlanned::kUnkept);
  EXPECT_TRUE(m_agent.Attempts().empty()) << "nothing unkept is attempted";
  std::vector<CRetryEntry> kept;
  CString strReport;
  ASSERT_EQ(CRetryList::ReadKept(FromUtf8(m_path.string()), Store()->key, kept, strReport), 1);
  ASSERT_EQ(kept.size(), 1u) << "the file holds what it held before the failure";
  EXPECT_EQ(kept[0].m_astrMasks.at(0), u"Pw-A");
  // Writable again: the next pass writes the list whole and delivers B only.
  m_list.RunPass(m_agent);
  EXPECT_EQ(m_agent.Attempts(), std::vector<std::string>{"alice=Pw-B"});
  m_list.Reset();
  CRetryList restarted([this] { return m_now; });
  restarted.SetStore(Store());
  EXPECT_EQ(restarted.GetCount(), 0u) << "A does not come back after B";
  const std::string log = LogText();
  EXPECT_NE(log.find("Error .: Retry list: cannot keep the list in"), std::string::npos) << log;
  EXPECT_NE(log.find("Info ..: Retry list: kept in"), std::string::npos) << log;
}

// A list kept in the former file is read once, taken into the journal, and
// the former file goes.
TEST_F(RetryJournalTest, FormerFileIsReadOnceAndReplaced) {
  const fs::path legacy = Env().Dir() / "retry-list.dat";
  CRetryEntry e = *Entry(u"10.0.0.7", u"dave", u"Old-Format-Pw", kNoon - 600);
  std::ofstream(legacy, std::ios::binary) << legacyretry::Encode({&e}, "machine key one");
  auto pStore = Store();
  pStore->strLegacyPath = FromUtf8(legacy.string());
  pStore->strLegacyKey = "machine key one";
  m_list.SetStore(std::move(pStore));
  ASSERT_EQ(m_list.GetCount(), 1u);
  EXPECT_EQ(m_list.Snapshot()[0].m_astrMasks.at(0), u"Old-Format-Pw");
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_NE(LogText().find("1 entries of"), std::string::npos);
  m_list.Reset();
  CRetryList restored([this] { return m_now; });
  restored.SetStore(Store());
  EXPECT_EQ(restored.GetCount(), 1u);

  // One that cannot be deciphered is set aside; two in one second keep
  // their own names.
  for (int i = 0; i < 2; ++i) {
    std::ofstream(legacy, std::ios::binary) << legacyretry::Encode({&e}, "another machine");
    fs::remove(m_path);
    CRetryList other([this] { return m_now; });
    auto p = Store();
    p->strLegacyPath = FromUtf8(legacy.string());
    p->strLegacyKey = "machine key one";
    other.SetStore(std::move(p));
    EXPECT_EQ(other.GetCount(), 0u);
  }
  int nAside = 0;
  for (const auto& f : fs::directory_iterator(Env().Dir())) {
    if (f.path().filename().string().rfind("retry-list.dat.unreadable", 0) == 0) {
      ++nAside;
      fs::remove(f.path());
    }
  }
  EXPECT_EQ(nAside, 2);
}

TEST(RetryFileFormat, FormerFileDamagedOrForeignIsRefused) {
  CRetryEntry e = *Entry(u"h", u"u", u"p", 1);
  const std::string good = legacyretry::Encode({&e}, "k");
  std::vector<std::unique_ptr<CRetryEntry>> out;
  ASSERT_TRUE(legacyretry::Decode(good, "k", out));
  ASSERT_EQ(out.size(), 1u);
  const std::string cases[] = {
      "",
      good.substr(0, 12),
      good.substr(0, good.size() - 8),
      good + std::string(8, '\0'),
      std::string("KORRETRY\xff\xff\xff\xff", 12) + good.substr(12),
  };
  for (const std::string& bytes : cases) {
    EXPECT_FALSE(legacyretry::Decode(bytes, "k", out)) << bytes.size();
    EXPECT_TRUE(out.empty());
  }
  std::string flipped = good;
  flipped[20] ^= 1;
  EXPECT_FALSE(legacyretry::Decode(flipped, "k", out));
  EXPECT_FALSE(legacyretry::Decode(good, "K", out));
}

}  // namespace

#include "tests/registry/Process.h"

namespace {

// credflow-admin retry, as an administrator runs it, against the file the
// controller of this machine keeps; and the switch to memory only, which
// takes the file's entries and removes it, so that clearing the switch later
// brings nothing old back.
TEST(RetryTool, ListsQueuedEntriesWithoutTheirSecretsAndSetsTheRequests) {
  Env();
  const std::string registry = (Env().Dir() / "registry.reg").string();
  const std::string admin = std::string(CREDFLOW_MODULE_DIR) + "/credflow-admin";
  CString strProblem;
  std::unique_ptr<CRetryStore> pStore = MakeRetryStore(&strProblem);
  ASSERT_TRUE(pStore) << ToUtf8(strProblem);
  EXPECT_EQ(ToUtf8(pStore->strJournalPath), (Env().Dir() / "retry-list.journal").string());
  EXPECT_EQ(fs::status(Env().Dir() / "retry-list.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto pList = std::make_unique<CRetryList>();
  pList->SetStore(std::move(pStore));
  CLogFile log;
  pList->Queue(Entry(u"10.9.8.7", u"CORP\\alice", u"Tool-Secret-9", kNoon, 7261), log);

  std::string out, err;
  CChild listing({admin, "retry", "list"}, {{"CREDFLOW_REGISTRY", registry}});
  EXPECT_EQ(listing.Finish(out, err, 30000), 0) << err;
  EXPECT_NE(out.find("Entries ...: 1"), std::string::npos) << out;
  EXPECT_NE(out.find("    Target ......: Agent 10.9.8.7"), std::string::npos);
  EXPECT_NE(out.find("    Username ....: CORP\\alice"), std::string::npos);
  EXPECT_NE(out.find("    Port ........: 7261"), std::string::npos);
  EXPECT_EQ(out.find("Tool-Secret"), std::string::npos);
  EXPECT_EQ(out.find("ChangePassword"), std::string::npos);

  GetProductRegistryKey().SetBool(u"Retry-Clear-List", FALSE);
  CChild clear({admin, "retry", "clear"}, {{"CREDFLOW_REGISTRY", registry}});
  EXPECT_EQ(clear.Finish(out, err, 30000), 0) << err;
  EXPECT_TRUE(GetProductRegistryKey().GetBool(u"Retry-Clear-List", FALSE));
  GetProductRegistryKey().SetBool(u"Retry-Clear-List", FALSE);

  GetProductRegistryKey().SetDWORD(kRetryInMemoryValue, 1);
  CChild memory({admin, "retry", "list"}, {{"CREDFLOW_REGISTRY", registry}});
  EXPECT_EQ(memory.Finish(out, err, 30000), 1);
  EXPECT_NE(err.find("kept in memory only"), std::string::npos) << err;
  pList.reset();  // the controller stops
  CRetryList memoryOnly;
  memoryOnly.SetStore(MakeRetryStore(&strProblem, false, true), FALSE);
  EXPECT_EQ(memoryOnly.GetCount(), 1u) << "the file's entries are taken into memory";
  EXPECT_FALSE(fs::exists(Env().Dir() / "retry-list.journal"));
  GetProductRegistryKey().SetDWORD(kRetryInMemoryValue, 0);
  CRetryList later;
  later.SetStore(MakeRetryStore(&strProblem));
  EXPECT_EQ(later.GetCount(), 0u) << "nothing old comes back";
  later.Reset();
  fs::remove(Env().Dir() / "retry-list.journal");
}

}  // namespace
