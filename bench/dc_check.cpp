// Old-password checks per second against a domain controller (Samba's, of
// the benchmark's own, as the tests start it): the check as the controller
// runs it, in its helpers (CheckDomainLogonInHelper), through the NTLM
// mechanism and winbind, with no user file. One client at a time, then eight
// at once (the controller's connection threads share at most four helpers).
// Rounds alternate between the two; each is taken at its best round. The
// last lines are
//   dc-check: one at a time = N checks/s
//   dc-check: eight at once = N checks/s
//   ratio: dc-check eight/one = X.XX
// Needs root (the domain controller's network namespace) and the packages
// that ./test.sh deps installs.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/Text.h"
#include "processing/LogonHelper.h"
#include "tests/common/DomainController.h"

namespace {

using Clock = std::chrono::steady_clock;

// Checks per second of nClients clients, each checking one after another
// for the duration; -1 when a verdict was wrong.
double Round(int nClients, std::chrono::milliseconds duration) {
  std::atomic<long> checks{0};
  std::atomic<bool> bWrong{false};
  const auto start = Clock::now();
  const auto end = start + duration;
  std::vector<std::thread> clients;
  for (int i = 0; i < nClients; ++i) {
    clients.emplace_back([&] {
      const CString strPassword = FromUtf8(CDomainController::kPassword);
      while (Clock::now() < end) {
        CString strMessage, strFailure;
        if (!CheckDomainLogonInHelper(u"CORP", u"alice", strPassword, strMessage, strFailure)) bWrong = true;
        ++checks;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  const double dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  return bWrong ? -1.0 : static_cast<double>(checks.load()) / dSeconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int nRounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string strMissing = CDomainController::Missing();
  if (!strMissing.empty() || !CDomainController::CanMakeNamespaces()) {
    std::printf("no domain controller here: %s\n", strMissing.empty() ? "needs root" : strMissing.c_str());
    std::printf("ratio: dc-check eight/one = unavailable\n");
    return 1;
  }
  CDomainController dc;
  if (!dc.Ready() || !dc.Start()) {
    std::printf("the domain controller did not start: %s\n", dc.Error().c_str());
    return 1;
  }
  dc.ApplyEnvironment();
  setenv("CREDFLOW_NTLM_HELPER", CREDFLOW_MODULE_DIR "/credflow-ntlm", 1);
  unsetenv("NTLM_USER_FILE");

  // Warm up: the helpers are started, winbind has its connection.
  Round(8, std::chrono::milliseconds(300));
  double dBestOne = 0, dBestEight = 0;
  for (int i = 0; i < nRounds; ++i) {
    const double dOne = Round(1, std::chrono::seconds(2)), dEight = Round(8, std::chrono::seconds(2));
    if (dOne < 0 || dEight < 0) {
      std::printf("a check was refused\n");
      StopLogonHelpers();
      return 1;
    }
    std::printf("round %d: one at a time %.0f checks/s, eight at once %.0f checks/s\n", i + 1, dOne, dEight);
    dBestOne = std::max(dBestOne, dOne);
    dBestEight = std::max(dBestEight, dEight);
  }
  StopLogonHelpers();
  std::printf("dc-check: one at a time = %.0f checks/s\n", dBestOne);
  std::printf("dc-check: eight at once = %.0f checks/s\n", dBestEight);
  std::printf("ratio: dc-check eight/one = %.2f\n", dBestEight / dBestOne);
  return 0;
}
