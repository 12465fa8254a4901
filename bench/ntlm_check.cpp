// One old-password check (CheckDomainLogon through the security library, in
// the helper process credflow-ntlm, as the controller runs it) against the bare GSSAPI exchange a minimal program does for the same
// verdict: import the names, acquire both credentials, the four tokens,
// release everything. Both verify against the same user file, in the Samba
// format. Repetitions are interleaved; the last line is
//   ratio: ntlm-check/raw = X.XX
// after a line with the same ratio for the check run in this process.
// the check's time over the bare exchange's, each at its best repetition of
// processor time (for the check, this process's and its helper's).
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "BestTime.h"
#include "RawGss.h"
#include "platform/Security.h"
#include "processing/LogonHelper.h"
#include "processing/OldPasswordValidation.h"

namespace {

using namespace rawgss;

std::string g_userFile;
char g_hash[33];

double Seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The processor clock of the check's helper: the one child of this process
// that runs credflow-ntlm (the checks run one after another, so one helper
// serves them all).
bool HelperClock(clockid_t& clock) {
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string strName = e.path().filename().string();
    if (strName.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos || text.find("(credflow-ntlm)") == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 2, "%c %d", &state, &ppid) != 2 || ppid != getpid()) continue;
    return clock_getcpuclockid(std::stoi(strName), &clock) == 0;
  }
  return false;
}

// Both sides are timed by the processor time they take: this thread's, and
// for the check the helper's as well, so that the work moved into the helper
// counts and the machine's other load does not.
void BM_RawExchange(benchmark::State& state) {
  const CRawGss& g = Raw();
  if (!g.bOk) {
    state.SkipWithError("no GSSAPI library");
    return;
  }
  for (auto _ : state) {
    const double dStart = Seconds(CLOCK_THREAD_CPUTIME_ID);
    if (!RawExchange(g, "BENCH\\alice", g_hash, g_userFile.c_str())) {
      state.SkipWithError("bare exchange refused the password");
      return;
    }
    state.SetIterationTime(Seconds(CLOCK_THREAD_CPUTIME_ID) - dStart);
  }
}
BENCHMARK(BM_RawExchange)->UseManualTime();

void BM_NtlmCheck(benchmark::State& state) {
  auto check = [] {
    CString strMessage, strFailure;
    return CheckDomainLogonInHelper(u"BENCH", u"alice", u"Bench-Pass1", strMessage, strFailure);
  };
  clockid_t helper{};
  if (!check() || !HelperClock(helper)) {
    state.SkipWithError("check refused the password, or no helper");
    return;
  }
  for (auto _ : state) {
    const double dStart = Seconds(CLOCK_THREAD_CPUTIME_ID), dHelperStart = Seconds(helper);
    if (!check()) {
      state.SkipWithError("check refused the password");
      return;
    }
    state.SetIterationTime(Seconds(CLOCK_THREAD_CPUTIME_ID) - dStart + Seconds(helper) - dHelperStart);
  }
}
BENCHMARK(BM_NtlmCheck)->UseManualTime();

// The same check in this process, without the helper: what the helper adds
// is the difference between the two ratios.
void BM_NtlmCheckInProcess(benchmark::State& state) {
  for (auto _ : state) {
    const double dStart = Seconds(CLOCK_THREAD_CPUTIME_ID);
    CString strMessage;
    if (!CheckDomainLogon(u"BENCH", u"alice", u"Bench-Pass1", strMessage)) {
      state.SkipWithError("check refused the password");
      return;
    }
    state.SetIterationTime(Seconds(CLOCK_THREAD_CPUTIME_ID) - dStart);
  }
}
BENCHMARK(BM_NtlmCheckInProcess)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("credflow-bench-ntlm-" + std::to_string(getpid()));
  fs::create_directories(dir);
  g_userFile = (dir / "users").string();
  const std::u16string strPassword = u"Bench-Pass1";
  NtPasswordHashHex(strPassword.data(), strPassword.size(), g_hash);
  std::string strUpper(g_hash);
  for (char& ch : strUpper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::ofstream(g_userFile) << "BENCH\\alice:1000:NO PASSWORD*********************:" << strUpper
                            << ":[U          ]:LCT-00000000:\n";
  setenv("NTLM_USER_FILE", g_userFile.c_str(), 1);
  setenv("CREDFLOW_NTLM_HELPER", CREDFLOW_MODULE_DIR "/credflow-ntlm", 1);

  CBestTimeReporter reporter(true);
  if (!RunInterleaved(argc, argv, 9, "0.1", reporter)) return 1;
  StopLogonHelpers();
  fs::remove_all(dir);
  const double dCheck = reporter.Best("BM_NtlmCheck"), dRaw = reporter.Best("BM_RawExchange");
  const double dInProcess = reporter.Best("BM_NtlmCheckInProcess");
  if (dInProcess > 0 && dRaw > 0) std::printf("in process: ntlm-check/raw = %.2f\n", dInProcess / dRaw);
  if (dCheck <= 0 || dRaw <= 0) {
    std::printf("ratio: ntlm-check/raw = unavailable\n");
    return 1;
  }
  std::printf("ratio: ntlm-check/raw = %.2f\n", dCheck / dRaw);
  return 0;
}
