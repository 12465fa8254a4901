// The retry list in the running controller.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "listener/RetryList.h"
#include "log/LogFile.h"
#include "platform/Registry.h"
#include "platform/Socket.h"
#include "platform/Text.h"
#include "support/RegistryKey.h"
#include "tests/common/ControllerRun.h"
#include "tests/common/RefusingPort.h"

namespace {

// A controller that keeps no log file still reads the retry values of the
// product key: an entry whose agent refuses is tried at the pass and stays
// queued, rather than being given up as if retrying were off.
TEST(RetryController, KeepsItsEntriesWithoutALogFile) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 0), &wsa);
  CControllerRun run;
  run.WriteConfig("console 1\nlogfile 0\n");
  run.WriteSettings({"\"Settings m_nAgentConnectTimeout\"=dword:00000002"});
  const CString strOldRegistry = RegGetFilePath();
  const std::string strRegistry = (run.Module() / "registry.reg").string();
  RegSetFilePath(FromUtf8(strRegistry));
  ::setenv("CREDFLOW_REGISTRY", strRegistry.c_str(), 1);
  CRegistryKey& key = GetProductRegistryKey();
  key.SetPath(HKEY_LOCAL_MACHINE, kProductKeyPath);
  key.SetDWORD(u"Retry-Failed-Connex", 1);
  key.SetDWORD(u"Retry-Every-Minutes", 0);
  key.SetDWORD(u"Retry-Give-Up-Hours", 1000);

  CString strProblem;
  std::unique_ptr<CRetryStore> pStore = MakeRetryStore(&strProblem);
  ASSERT_TRUE(pStore) << ToUtf8(strProblem);
  const CString strJournal = pStore->strJournalPath;
  const CSealKey sealKey = pStore->key;
  const CRefusingPort refusing;
  const std::int64_t tQueued = static_cast<std::int64_t>(std::time(nullptr)) - 100;
  {
    auto pEntry = std::make_unique<CRetryEntry>();
    pEntry->m_strAddress = u"127.0.0.1";
    pEntry->m_nPort = refusing.Port();
    pEntry->m_strLabel = u"Agent down";
    pEntry->m_strUserName = u"CORP\\carol";
    pEntry->m_astrMasks = {u"Queued-Pw-1"};
    pEntry->m_astrScript = {u"ChangePassword(\"CORP\\carol\", \"Queued-Pw-1\");"};
    pEntry->m_tQueued = pEntry->m_tLastAttempt = tQueued;
    CRetryList list;
    list.SetStore(std::move(pStore));
    CLogFile log;
    list.Queue(std::move(pEntry), log);
  }

  run.Start({"-debug"});
  ASSERT_NE(run.WaitUntilListening(), 0) << run.OutputText();
  // The first pass comes after the listener's idle time-out.
  std::vector<CRetryEntry> entries;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    CString strReport;
    ASSERT_EQ(CRetryList::ReadKept(strJournal, sealKey, entries, strReport), 1) << ToUtf8(strReport);
    if (entries.size() != 1 || entries[0].m_tLastAttempt != tQueued) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no retry pass:\n" << run.OutputText();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(entries.size(), 1u) << run.OutputText();
  EXPECT_GT(entries[0].m_tLastAttempt, tQueued);
  EXPECT_EQ(ToUtf8(entries[0].m_strUserName), "CORP\\carol");

  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(), 0) << run.OutputText();
  RegSetFilePath(strOldRegistry);
}

}  // namespace

namespace {

// A FIFO planted at any of the retry files never holds up the start: the
// controller listens, says why the list is kept in memory only, and leaves
// the FIFO alone.
TEST(RetryController, StartsAndServesWithAFifoAtARetryFile) {
  for (const char* pszFile : {"retry-list.journal", "retry-list.key", "retry-list.dat"}) {
    CControllerRun run;
    run.WriteConfig("console 1\n");
    ASSERT_EQ(::mkfifo((run.Module() / pszFile).c_str(), 0600), 0);
    run.Start({"-debug"});
    EXPECT_NE(run.WaitUntilListening(std::chrono::seconds(30)), 0) << pszFile << "\n" << run.OutputText();
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(), 0) << pszFile;
    const std::string out = run.OutputText();
    if (std::string(pszFile) != "retry-list.dat") {
      EXPECT_NE(out.find("the list is kept in memory only"), std::string::npos) << pszFile << "\n" << out;
    }
    EXPECT_TRUE(fs::is_fifo(run.Module() / pszFile) ||
                std::any_of(fs::directory_iterator(run.Module()), fs::directory_iterator(),
                            [](const fs::directory_entry& e) { return e.is_fifo(); }))
        << pszFile;
  }
}

}  // namespace
