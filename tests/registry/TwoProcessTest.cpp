// Several processes on one registry file: a change is seen at the next read,
// concurrent writers lose nothing, a killed writer leaves a whole file.
#include <atomic>
#include <random>
#include <thread>

#include "support/ControllerSettings.h"
#include "tests/registry/Process.h"
#include "tests/registry/RegistryFixture.h"

namespace {

using TwoProcess = RegistryFixture;

TEST_F(TwoProcess, ARunningProcessSeesRegAddAtItsNextRead) {
  CChild watcher({REGISTRY_PROBE_PATH, "watch", "60000"}, {{"CREDFLOW_REGISTRY", m_file}});
  ASSERT_TRUE(watcher.Started());
  std::string line;
  ASSERT_TRUE(watcher.ReadLine(line, 10000));
  EXPECT_EQ(line, "validation 0");
  for (const char* value : {"1", "0", "1"}) {
    CChild admin({std::string(CREDFLOW_MODULE_DIR) + "/credflow-admin", "reg", "add",
                  "HKLM\\SOFTWARE\\Tarvox AG\\KORCredFlow\\Controller\\Settings", "/v", "Settings m_bValidation", "/t",
                  "REG_DWORD", "/d", value, "/f"},
                 {{"CREDFLOW_REGISTRY", m_file}});
    std::string out, err;
    ASSERT_EQ(admin.Finish(out, err, 30000), 0) << err;
    ASSERT_TRUE(watcher.ReadLine(line, 10000)) << "no change seen after reg add /d " << value;
    EXPECT_EQ(line, std::string("validation ") + value);
  }
}

TEST_F(TwoProcess, ConcurrentWritersLoseNothingAndReadersNeverSeeAHalfFile) {
  CRegHandle key;
  ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Load", key.Receive()), ERROR_SUCCESS);
  std::uint64_t failuresBefore = RegGetParseFailureCount();
  std::uint64_t parsesBefore = RegGetParseCount();
  std::atomic<bool> done{false};
  std::atomic<int> readErrors{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        DWORD values = 0;
        CRegHandle h;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Load", 0, KEY_READ, h.Receive()) != ERROR_SUCCESS ||
            RegQueryInfoKeyW(h.Get(), nullptr, nullptr, &values, nullptr, nullptr) != ERROR_SUCCESS) {
          ++readErrors;
        }
        ++reads;
      }
    });
  }
  {
    CChild a({REGISTRY_PROBE_PATH, "add", "A", "500"}, {{"CREDFLOW_REGISTRY", m_file}});
    CChild b({REGISTRY_PROBE_PATH, "add", "B", "500"}, {{"CREDFLOW_REGISTRY", m_file}});
    std::string out, err;
    EXPECT_EQ(a.Finish(out, err, 240000), 0) << err;
    EXPECT_EQ(b.Finish(out, err, 240000), 0) << err;
  }
  done = true;
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(readErrors.load(), 0);
  EXPECT_EQ(RegGetParseFailureCount(), failuresBefore);
  EXPECT_GT(RegGetParseCount(), parsesBefore) << "the readers saw the file change";
  EXPECT_GT(reads.load(), 100);
  DWORD count = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key.Get(), nullptr, nullptr, &count, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(count, 1000u);
  for (const char16_t* prefix : {u"A", u"B"}) {
    for (int i = 0; i < 500; ++i) {
      DWORD v = 0xFFFF, cb = 4;
      ASSERT_EQ(RegQueryValueExW(key.Get(), FormatText(u"%s%d", prefix, i), nullptr, nullptr,
                                 reinterpret_cast<BYTE*>(&v), &cb),
                ERROR_SUCCESS)
          << i;
      EXPECT_EQ(v, static_cast<DWORD>(i));
    }
  }
}

TEST_F(TwoProcess, AWriterKilledAtAnyMomentLeavesTheOldFileOrTheNew) {
  std::mt19937 rng(20261218);
  std::uniform_int_distribution<int> delay(0, 40);
  DWORD next = 1;  // the first generation of the next writer
  DWORD prev[4] = {0, 0, 0, 0};
  for (int round = 0; round < 20; ++round) {
    {
      CChild writer({REGISTRY_PROBE_PATH, "rewrite", std::to_string(next)}, {{"CREDFLOW_REGISTRY", m_file}});
      std::string line;
      ASSERT_TRUE(writer.ReadLine(line, 10000));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
      writer.Kill();
    }
    CString problem;
    ASSERT_FALSE(RegGetFileProblem(problem)) << "round " << round << ": " << ToUtf8(problem);
    CRegHandle key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Crash", 0, KEY_READ, key.Receive()), ERROR_SUCCESS);
    // Each value is one whole generation, and either as it was before this
    // writer ran or one this writer wrote.
    DWORD first = next;
    for (int k = 0; k < 4; ++k) {
      std::vector<DWORD> words(1024);
      DWORD cb = 4096;
      LONG r = RegQueryValueExW(key.Get(), FormatText(u"blob%d", k), nullptr, nullptr,
                                reinterpret_cast<BYTE*>(words.data()), &cb);
      if (r == ERROR_FILE_NOT_FOUND && prev[k] == 0) continue;  // never written yet
      ASSERT_EQ(r, ERROR_SUCCESS) << "round " << round << ", blob" << k;
      ASSERT_EQ(cb, 4096u);
      for (DWORD w : words) ASSERT_EQ(w, words[0]) << "round " << round << ", blob" << k;
      EXPECT_TRUE(words[0] == prev[k] || words[0] >= first) << "round " << round << ", blob" << k;
      prev[k] = words[0];
      next = std::max(next, words[0] + 1);
    }
  }
  EXPECT_GT(next, 1u) << "no writer got as far as one write";
}

}  // namespace
