// The retry list in the running controller.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "listener/RetryList.h"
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
  const CRefusingPort refusing;
  CRetryEntry entry;
  entry.m_strAddress = u"127.0.0.1";
  entry.m_nPort = refusing.Port();
  entry.m_strLabel = u"Agent down";
  entry.m_strUserName = u"CORP\\carol";
  entry.m_astrMasks = {u"Queued-Pw-1"};
  entry.m_astrScript = {u"ChangePassword(\"CORP\\carol\", \"Queued-Pw-1\");"};
  const std::int64_t tQueued = static_cast<std::int64_t>(std::time(nullptr)) - 100;
  entry.m_tQueued = entry.m_tLastAttempt = tQueued;
  std::string plain = CRetryStore::Serialize({&entry});
  CString strError;
  ASSERT_TRUE(pStore->SavePlain(plain, strError)) << ToUtf8(strError);

  run.Start({"-debug"});
  ASSERT_NE(run.WaitUntilListening(), 0) << run.OutputText();
  // The first pass comes after the listener's idle time-out.
  std::vector<std::unique_ptr<CRetryEntry>> entries;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    CString strReport;
    ASSERT_TRUE(pStore->Load(entries, strReport, FALSE)) << ToUtf8(strReport);
    if (entries.size() != 1 || entries[0]->m_tLastAttempt != tQueued) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no retry pass:\n" << run.OutputText();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(entries.size(), 1u) << run.OutputText();
  EXPECT_GT(entries[0]->m_tLastAttempt, tQueued);
  EXPECT_EQ(ToUtf8(entries[0]->m_strUserName), "CORP\\carol");

  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(), 0) << run.OutputText();
  RegSetFilePath(strOldRegistry);
}

}  // namespace
