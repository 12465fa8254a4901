#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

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

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kNoon = 1766059200;  // a fixed day, 12:00:00 in some zone

// A registry file and a main log file of this test program's own.
class CRetryEnv {
 public:
  CRetryEnv() {
    m_dir = fs::temp_directory_path() / ("credflow-retry-" + std::to_string(::getpid()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    ::setenv("CREDFLOW_REGISTRY", (m_dir / "registry.reg").c_str(), 1);
    GetProductRegistryKey().SetPath(HKEY_LOCAL_MACHINE, kProductKeyPath);
    GetMainLog().OpenInFolder(FromUtf8(m_dir.string() + "/"), FALSE, TRUE, TRUE, u"log.txt", u"", u"");
  }
  ~CRetryEnv() {
    GetMainLog().Close();
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  const fs::path& Dir() const { return m_dir; }

 private:
  fs::path m_dir;
};

CRetryEnv& Env() {
  static CRetryEnv env;
  return env;
}

std::string LogText() {
  std::ifstream in(Env().Dir() / "log.txt", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::unique_ptr<CRetryEntry> Entry(const char16_t* pszAddress, const char16_t* pszUser, const char16_t* pszPassword,
                                   std::int64_t tQueued, int nPort = 7261) {
  auto e = std::make_unique<CRetryEntry>();
  e->m_strAddress = pszAddress;
  e->m_strLabel = CString(u"Agent ") + pszAddress;
  e->m_strUserName = pszUser;
  e->m_astrMasks = {pszPassword};
  e->m_astrScript = {CString(u"ChangePassword(\"") + pszUser + u"\", \"" + pszPassword + u"\");"};
  e->m_tQueued = e->m_tLastAttempt = tQueued;
  e->m_nPort = nPort;
  return e;
}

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
    CRegistryKey& key = GetProductRegistryKey();
    key.SetDWORD(u"Retry-Failed-Connex", 1);
    key.SetDWORD(u"Retry-Every-Minutes", 10);
    key.SetDWORD(u"Retry-Give-Up-Hours", 60);
    key.SetBool(u"Retry-Show-Status", FALSE);
    key.SetBool(u"Retry-Clear-List", FALSE);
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
  // Last to first: carol's attempt found 10.0.0.6 down, so bob waits.
  EXPECT_EQ(m_agent.Attempts(), (std::vector<std::string>{"carol=Pw-C", "alice=Pw-A"}));
  EXPECT_EQ(m_list.GetCount(), 3u);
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

// What the queue keeps for each delivery outcome, and that an older password
// never reaches the agent after a newer one.
TEST_F(RetryListTest, NewerDeliveriesSupersedeQueuedEntries) {
  struct Case {
    const char16_t* pszUser;  // user of the later delivery
    bool bFails;              // the later delivery fails (and is queued)
    size_t nLeft;
  } cases[] = {
      {u"alice", false, 0},  // delivered directly: the older entry goes
      {u"alice", true, 1},   // failed again: only the newer entry stays
      {u"bob", false, 1},    // another user: alice's entry stays
      {u"bob", true, 2},
  };
  for (const Case& c : cases) {
    m_list.Reset();
    m_list.Queue(Entry(u"10.0.0.5", u"alice", u"P1", m_now), m_log);
    // The distribution: claim, supersede, deliver, queue on failure.
    auto claim = m_list.Claim(u"10.0.0.5", c.pszUser);
    m_list.Supersede(u"10.0.0.5", c.pszUser, &m_log);
    if (c.bFails) m_list.Queue(Entry(u"10.0.0.5", c.pszUser, u"P2", m_now), m_log);
    EXPECT_EQ(m_list.GetCount(), c.nLeft) << ToUtf8(c.pszUser) << c.bFails;
    for (const CRetryEntry& e : m_list.Snapshot()) {
      if (e.m_strUserName == u"alice" && c.pszUser == CString(u"alice")) {
        EXPECT_EQ(e.m_astrMasks.at(0), u"P2");
      }
    }
  }
}

TEST_F(RetryListTest, RetryInFlightFinishesBeforeTheNewerDelivery) {
  GetProductRegistryKey().SetDWORD(u"Retry-Every-Minutes", 0);
  m_list.Queue(Entry(u"10.0.0.5", u"alice", u"P1", m_now), m_log);
  m_agent.m_bUp = true;
  m_agent.Hold(true);
  std::thread pass([this] { m_list.RunPass(m_agent); });
  m_agent.WaitInFlight();
  std::vector<std::string> order;
  std::thread direct([&] {
    auto claim = m_list.Claim(u"10.0.0.5", u"alice");
    m_list.Supersede(u"10.0.0.5", u"alice", &m_log);
    order = m_agent.Attempts();
    order.push_back("alice=P2");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  m_agent.Hold(false);
  pass.join();
  direct.join();
  EXPECT_EQ(order, (std::vector<std::string>{"alice=P1", "alice=P2"}));
  EXPECT_EQ(m_list.GetCount(), 0u);
}

TEST_F(RetryListTest, StopEndsThePassBetweenAttempts) {
  GetProductRegistryKey().SetDWORD(u"Retry-Every-Minutes", 0);
  for (int i = 0; i < 5; ++i) {
    m_list.Queue(Entry(FromUtf8("10.0.1." + std::to_string(i)).GetString(), u"alice", u"Pw", m_now), m_log);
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

// The file: what is queued survives a new list, under the same key only.
TEST_F(RetryListTest, FileKeepsTheListAndIsSetAsideWhenItCannotBeRead) {
  const fs::path file = Env().Dir() / "retry.dat";
  fs::remove(file);
  m_list.SetStore(std::make_unique<CRetryStore>(FromUtf8(file.string()), "machine key one"));
  m_list.Queue(Entry(u"10.0.0.5", u"alice", u"Secret-Kept-1", m_now), m_log);
  m_list.Queue(Entry(u"10.0.0.6", u"bob", u"Secret-Kept-2", m_now, 65535), m_log);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("Secret"), std::string::npos);
    EXPECT_EQ(bytes.find("alice"), std::string::npos);
  }
  CRetryList restored([this] { return m_now; });
  restored.SetStore(std::make_unique<CRetryStore>(FromUtf8(file.string()), "machine key one"));
  const auto entries = restored.Snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].m_strUserName, u"bob");
  EXPECT_EQ(entries[1].m_nPort, 65535);
  EXPECT_EQ(entries[1].m_astrMasks, CStringArray{u"Secret-Kept-2"});
  EXPECT_NE(LogText().find("Retry list: 2 entries restored from"), std::string::npos);

  CRetryList other([this] { return m_now; });
  other.SetStore(std::make_unique<CRetryStore>(FromUtf8(file.string()), "another machine"));
  EXPECT_EQ(other.GetCount(), 0u);
  EXPECT_FALSE(fs::exists(file)) << "set aside, not overwritten";
  EXPECT_NE(LogText().find("set aside as"), std::string::npos);
  for (const auto& f : fs::directory_iterator(Env().Dir())) {
    if (f.path().filename().string().rfind("retry.dat.unreadable", 0) == 0) fs::remove(f.path());
  }
}

TEST(RetryFileFormat, DamagedOrForeignBytesAreRefused) {
  CRetryEntry e = *Entry(u"h", u"u", u"p", 1);
  const std::string good = CRetryStore::Encode({&e}, "k");
  std::vector<std::unique_ptr<CRetryEntry>> out;
  ASSERT_TRUE(CRetryStore::Decode(good, "k", out));
  ASSERT_EQ(out.size(), 1u);
  const std::string cases[] = {
      "",
      good.substr(0, 12),
      good.substr(0, good.size() - 8),
      good + std::string(8, '\0'),
      std::string("KORRETRY\xff\xff\xff\xff", 12) + good.substr(12),
  };
  for (const std::string& bytes : cases) {
    EXPECT_FALSE(CRetryStore::Decode(bytes, "k", out)) << bytes.size();
    EXPECT_TRUE(out.empty());
  }
  std::string flipped = good;
  flipped[20] ^= 1;
  EXPECT_FALSE(CRetryStore::Decode(flipped, "k", out));
  EXPECT_FALSE(CRetryStore::Decode(good, "K", out));
}

}  // namespace

#include "tests/registry/Process.h"

namespace {

// credflow-admin retry, as an administrator runs it, against the file the
// controller of this machine keeps.
TEST(RetryTool, ListsQueuedEntriesWithoutTheirSecretsAndSetsTheRequests) {
  Env();
  const std::string registry = (Env().Dir() / "registry.reg").string();
  const std::string admin = std::string(CREDFLOW_MODULE_DIR) + "/credflow-admin";
  CString strProblem;
  std::unique_ptr<CRetryStore> pStore = MakeRetryStore(&strProblem);
  ASSERT_TRUE(pStore) << ToUtf8(strProblem);
  EXPECT_EQ(ToUtf8(pStore->GetPath()), (Env().Dir() / "retry-list.dat").string());
  CRetryList list;
  list.SetStore(std::move(pStore));
  CLogFile log;
  list.Queue(Entry(u"10.9.8.7", u"CORP\\alice", u"Tool-Secret-9", kNoon, 7261), log);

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
  GetProductRegistryKey().SetDWORD(kRetryInMemoryValue, 0);
  list.Reset();
  fs::remove(Env().Dir() / "retry-list.dat");
}

}  // namespace
