// Old-password checks per second against a domain controller (Samba's, of
// the benchmark's own, as the tests start it): the check as the controller
// runs it, in its helpers (CheckDomainLogonInHelper), through winbind, with
// no user file. One client at a time, then eight at once (the controller's
// connection threads share at most four helpers), then the bare GSSAPI
// exchange of a minimal program against the same domain controller (NTLM
// through winbind, one at a time, in a process of its own that reaches the
// domain controller's winbind as the helpers do). Rounds alternate between
// the three; each is taken at its best round. The last lines are
//   dc-check: one at a time = N checks/s
//   dc-check: eight at once = N checks/s
//   dc-check: raw GSSAPI = N checks/s
//   ratio: dc-check eight/one = X.XX
//   ratio: dc-check/raw-gss = X.XX
// the last one the time of a check one at a time over the bare exchange's.
// Needs root (the domain controller's network namespace) and the packages
// that ./test.sh deps installs.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "RawGss.h"
#include "platform/Security.h"

#include "platform/Text.h"
#include "processing/LogonHelper.h"
#include "tests/common/ChildProcess.h"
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

// The bare exchange for the duration, in this process (started by RawRound
// with the domain controller's environment); exchanges per second, -1 when
// one was refused.
double RawExchanges(std::chrono::milliseconds duration) {
  const rawgss::CRawGss& g = rawgss::Raw();
  if (!g.bOk) return -1;
  const std::u16string strPassword = u"0ld-Secret";
  char szHash[33];
  NtPasswordHashHex(strPassword.data(), strPassword.size(), szHash);
  const std::string strUser = std::string(CDomainController::kDomain) + "\\alice";
  if (!rawgss::RawExchange(g, strUser.c_str(), szHash, nullptr)) return -1;  // winbind's connection made
  long nExchanges = 0;
  const auto start = Clock::now();
  const auto end = start + duration;
  while (Clock::now() < end) {
    if (!rawgss::RawExchange(g, strUser.c_str(), szHash, nullptr)) return -1;
    ++nExchanges;
  }
  return static_cast<double>(nExchanges) / std::chrono::duration<double>(Clock::now() - start).count();
}

// One round of the bare exchange, in a child process of this program: the
// preloaded library through which winbind's client library finds the domain
// controller's socket must be there from the start.
double RawRound(const char* pszSelf, std::chrono::milliseconds duration) {
  char szOutput[] = "/tmp/credflow-bench-dc-raw-XXXXXX";
  const int fd = mkstemp(szOutput);
  if (fd < 0) return -1;
  pid_t pid = SpawnChildOn({pszSelf, "--raw", std::to_string(duration.count())}, ChildEnvironment({}, {}), -1, fd, 2,
                           false);
  close(fd);
  double dRate = -1;
  if (pid > 0 && WaitChild(pid, duration + std::chrono::seconds(60)) == 0) {
    std::ifstream in(szOutput);
    in >> dRate;
  }
  if (pid > 0) KillChild(pid);
  unlink(szOutput);
  return dRate;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--raw") {
    std::printf("%.1f\n", RawExchanges(std::chrono::milliseconds(std::atol(argv[2]))));
    return 0;
  }
  const int nRounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string strMissing = CDomainController::Missing();
  if (!strMissing.empty() || !CDomainController::CanMakeNamespaces()) {
    std::printf("no domain controller here: %s\n", strMissing.empty() ? "needs root" : strMissing.c_str());
    std::printf("ratio: dc-check/raw-gss = unavailable\n");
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
  double dBestOne = 0, dBestEight = 0, dBestRaw = 0;
  for (int i = 0; i < nRounds; ++i) {
    const double dOne = Round(1, std::chrono::seconds(2)), dEight = Round(8, std::chrono::seconds(2));
    const double dRaw = RawRound("/proc/self/exe", std::chrono::seconds(2));
    if (dOne < 0 || dEight < 0 || dRaw < 0) {
      std::printf("a check was refused\n");
      StopLogonHelpers();
      return 1;
    }
    std::printf("round %d: one at a time %.0f checks/s, eight at once %.0f checks/s, raw GSSAPI %.0f checks/s\n", i + 1,
                dOne, dEight, dRaw);
    dBestOne = std::max(dBestOne, dOne);
    dBestEight = std::max(dBestEight, dEight);
    dBestRaw = std::max(dBestRaw, dRaw);
  }
  StopLogonHelpers();
  std::printf("dc-check: one at a time = %.0f checks/s\n", dBestOne);
  std::printf("dc-check: eight at once = %.0f checks/s\n", dBestEight);
  std::printf("dc-check: raw GSSAPI = %.0f checks/s\n", dBestRaw);
  std::printf("ratio: dc-check eight/one = %.2f\n", dBestEight / dBestOne);
  std::printf("ratio: dc-check/raw-gss = %.2f\n", dBestRaw / dBestOne);
  return 0;
}
