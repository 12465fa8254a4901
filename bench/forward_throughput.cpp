// Forwarding throughput: requests with the forward flag (0x08) sent one
// after another to the controller program, started in console mode on a free
// port with the sample main analysis, whose agent table names one
// credflow-agent on loopback; the agent's common script only appends a line
// to a file. A request counts when its line is in the file: the client's
// reply, the main analysis run, the agent session (handshake, platform,
// script, run) and the agent's Perl run.
//
// The floor, timed in the same run in interleaved rounds: as many bare Perl
// runs of the main analysis (its input block in front) plus as many bare
// Perl runs of the script the agent runs (the common script and the line the
// main analysis wrote), output to files.
//
// The same forwarding, timed in the same rounds, against a second controller
// whose retry list holds 10,000 entries queued for an agent that is down:
// every change is kept before its reply and its delivery before its first
// attempt, and what that costs must not grow with the list. The processor
// time of each part is shown too (the controller's and the agent's, their
// script runs included, against the floor's Perl runs): on a machine shared
// with other work it holds better than the wall clock. Last lines:
//   ratio: forward/perl-floor = X.XX
//   ratio: forward-10k-queued/forward-empty = X.XX
//
//   bench_forward_throughput [--requests N] [--rounds N]
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcessCpu.h"
#include "bench/SocketIo.h"
#include "listener/NotificationPacket.h"
#include "listener/RetryList.h"
#include "platform/Registry.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "platform/Text.h"
#include "processing/NewPasswordValidation.h"
#include "support/RegistryKey.h"
#include "tests/common/AgentRun.h"
#include "tests/common/ControllerRun.h"
#include "tests/registry/Process.h"

using Clock = std::chrono::steady_clock;

namespace {

const std::vector<std::string> kKeys = {"Bench-Key-0/2026"};
const char* const kUser = "bench";
const char* const kPassword = "Bench-Pa55w0rd";
const char* const kCommonScript =
    "use strict;\n"
    "use warnings;\n"
    "sub ChangePassword {\n"
    "    my ($user, $password) = @_;\n"
    "    open(my $f, '>>', $ENV{CREDFLOW_BENCH_LINES}) or return 0;\n"
    "    print $f \"changed $user\\n\";\n"
    "    close($f);\n"
    "    return 1;\n"
    "}\n";
const std::string kLine = std::string("changed ") + kUser + "\n";

off_t FileSize(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : 0;
}

// Processor time in seconds of a process and of the children it collected.
double ProcessorSeconds(pid_t pid) { return ProcessCpuMicroseconds(pid, true) / 1e6; }

// Processor time of the children this process collected.
double ChildrenSeconds() {
  rusage u {};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class CForwardBench {
 public:
  // nQueued entries wait in the retry list for an agent that is down.
  bool Prepare(int nQueued = 0) {
    const fs::path common = m_run.Root() / "Common_Bench.txt";
    std::ofstream(common) << kCommonScript;
    m_run.WriteConfig("append 1\n");
    m_run.WriteSettings({"\"Settings m_nVerbose\"=dword:00000000", "\"Settings strCommon2\"=\"" + common.string() + "\""});
    CChild keys({m_run.Admin().string(), "keys", "set", "0"}, m_run.Env(), kKeys[0] + "\n");
    std::string out, err;
    if (keys.Finish(out, err, 60000) != 0) return Fail("keys set: " + out + err);
    if (nQueued > 0 && !Queue(nQueued)) return false;

    m_lines = m_agent.Root() / "lines";
    m_agent.SetEnv("CREDFLOW_BENCH_LINES", m_lines.string());
    if (!m_agent.Start()) return Fail("credflow-agent did not start: " + m_agent.OutputText());
    if (!UseAgent()) return Fail("the main analysis has no agent table");
    m_run.Start({"-debug"});
    m_nPort = static_cast<UINT>(m_run.WaitUntilListening());
    if (m_nPort == 0) return Fail("the controller did not listen: " + m_run.OutputText());

    // The floor's two scripts, as the controller and the agent run them.
    CStringArray block;
    BuildInputBlock(u"CORP", FromUtf8(kUser), FromUtf8(kPassword), u"2026-12-18 10:00:00", u"DC01", u"SYSTEM",
                    u"Linux", block, TRUE);
    {
      std::ofstream f(m_run.Root() / "main.pl", std::ios::binary);
      for (const CString& s : block) f << ToAnsi(s) << "\n";
      f << CControllerRun::ReadText(m_run.Module() / "Scripts" / "Main_Analysis.txt");
    }
    {
      std::ofstream f(m_run.Root() / "agent.pl", std::ios::binary);
      f << kCommonScript << "ChangePassword('" << kUser << "', '" << kPassword << "');\n";
    }
    ::setenv("CREDFLOW_BENCH_LINES", (m_run.Root() / "floor-lines").c_str(), 1);
    m_strPerl = FromUtf8(CREDFLOW_PERL_PATH);
    return true;
  }

  // n forwarded requests, each waited for until the agent wrote its line.
  bool Forward(int n) {
    const std::string body = std::string("@USERNAME ") + kUser + "\n@SYSTEM CORP\n@PASSWORD " + kPassword +
                             "\n@TIMESTAMP 2026-12-18 10:00:00\n@HOSTNAME DC01\n@HOSTTYPE Linux\n@HOSTUSER SYSTEM\n"
                             "@CHANGE 1\n";
    for (int i = 0; i < n; ++i) {
      BYTE request[PACKET_SIZE];
      BYTE reply[PACKET_SIZE];
      CNotificationPacket::Build(request, body.data(), body.size(), PACKET_FORWARD, static_cast<DWORD>(std::time(nullptr)),
                                 0);
      SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
      SOCKADDR_IN a{};
      a.sin_family = AF_INET;
      a.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<WORD>(m_nPort));
      if (connect(s, reinterpret_cast<const SOCKADDR*>(&a), sizeof a) != 0)
        return Fail("cannot connect to the controller: " + std::string(std::strerror(errno)));
      if (!SendAll(s, request, sizeof request) || !ReceiveAll(s, reply, sizeof reply))
        return Fail("no reply from the controller: " + std::string(std::strerror(errno)));
      s = INVALID_SOCKET;
      CNotificationPacket answer(reply, FALSE);
      if (!answer.m_bValid || answer.GetFlags() != PACKET_REPLY_ACCEPTED) {
        return Fail("request " + std::to_string(m_nDelivered + 1) + " was refused: " +
                    std::string(reinterpret_cast<const char*>(reply + PACKET_OFFSET_BODY), 0, 200));
      }
      ++m_nDelivered;
      const off_t want = static_cast<off_t>(m_nDelivered * kLine.size());
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      while (FileSize(m_lines) < want) {
        if (Clock::now() > deadline) return Fail("the agent did not write its line; see " + m_run.LogText());
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    return true;
  }

  // n bare runs of each of the two scripts.
  bool Floor(int n) {
    for (int i = 0; i < n; ++i) {
      for (const char* pszScript : {"main.pl", "agent.pl"}) {
        CProcess perl;
        perl.RedirectToFile(1, FromUtf8((m_run.Root() / "floor-out.txt").string()));
        perl.RedirectToFile(2, FromUtf8((m_run.Root() / "floor-err.txt").string()));
        if (!perl.Create(m_strPerl, {FromUtf8((m_run.Root() / pszScript).string())}, CString()) || perl.Wait() != 0)
          return Fail(std::string("perl failed on ") + pszScript);
      }
    }
    return true;
  }

  // The controller's and the agent's processor time so far.
  double Processor() const { return ProcessorSeconds(m_run.Pid()) + ProcessorSeconds(m_agent.Pid()); }

  void Stop() {
    m_run.Signal(SIGINT);
    m_run.Wait(std::chrono::seconds(30));
    m_agent.Stop();
  }

 private:
  // The list as the controller keeps it, filled here before it starts: the
  // entries are tried once at its first pass, then every ten hours.
  bool Queue(int nQueued) {
    const std::string strRegistry = (m_run.Module() / "registry.reg").string();
    ::setenv("CREDFLOW_REGISTRY", strRegistry.c_str(), 1);
    ::unsetenv("CREDFLOW_DATA_DIR");
    RegSetFilePath(FromUtf8(strRegistry));
    CRegistryKey& key = GetProductRegistryKey();
    key.SetPath(HKEY_LOCAL_MACHINE, kProductKeyPath);
    key.SetDWORD(u"Retry-Failed-Connex", 1);
    key.SetDWORD(u"Retry-Every-Minutes", 600);
    key.SetDWORD(u"Retry-Give-Up-Hours", 100000);
    CString strProblem;
    std::unique_ptr<CRetryStore> pStore = MakeRetryStore(&strProblem);
    if (!pStore) return Fail("no retry store: " + ToUtf8(strProblem));
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::vector<std::unique_ptr<CRetryEntry>> entries;
    for (int i = 0; i < nQueued; ++i) {
      auto e = std::make_unique<CRetryEntry>();
      const CString strUser = FromUtf8("CORP\\user" + std::to_string(i));
      const CString strPassword = FromUtf8("Queued-Pa55-" + std::to_string(i));
      // Nothing listens on this address's port 9: the agent is down.
      e->m_strAddress = u"127.0.0.9";
      e->m_nPort = 9;
      e->m_strLabel = u"Agent down";
      e->m_strUserName = strUser;
      e->m_astrMasks = {strPassword};
      e->m_astrScript = {CString(u"ChangePassword(\"") + strUser + u"\", \"" + strPassword + u"\");"};
      e->m_tQueued = e->m_tLastAttempt = now;
      entries.push_back(std::move(e));
    }
    CRetryList list;
    list.SetStore(std::move(pStore));
    list.QueueAll(std::move(entries));
    return list.GetCount() == static_cast<size_t>(nQueued) || Fail("the entries were not queued");
  }
  bool UseAgent() {
    const fs::path file = m_run.Module() / "Scripts" / "Main_Analysis.txt";
    std::string text = CControllerRun::ReadText(file);
    const std::string kStart = "# --- agents ---\n", kEnd = "# --- end of agents ---";
    const size_t a = text.find(kStart), b = text.find(kEnd);
    if (a == std::string::npos || b == std::string::npos || b < a) return false;
    text.replace(a + kStart.size(), b - a - kStart.size(),
                 "    [ '127.0.0.1', " + std::to_string(m_agent.Port()) + ", 'Bench agent', ['*'], ['*'] ],\n");
    std::ofstream(file, std::ios::trunc) << text;
    return true;
  }
  static bool Fail(const std::string& why) {
    std::fprintf(stderr, "bench_forward_throughput: %s\n", why.c_str());
    return false;
  }

  CControllerRun m_run;
  CAgentRun m_agent{"127.0.0.1", kKeys};
  fs::path m_lines;
  UINT m_nPort = 0;
  size_t m_nDelivered = 0;
  CString m_strPerl;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int nRequests = 1000, nRounds = 10, nQueued = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--requests")) nRequests = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--rounds")) nRounds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--queued")) nQueued = std::atoi(argv[i + 1]);
  }
  if (nRequests <= 0 || nRounds <= 0 || nRounds > nRequests || nQueued <= 0) {
    std::fprintf(stderr, "Usage: bench_forward_throughput [--requests N] [--rounds N] [--queued N]\n");
    return 1;
  }
  CForwardBench bench, queued;
  bool bOk = bench.Prepare() && queued.Prepare(nQueued);
  // A few of each first: Perl's files in the page cache, the agent's
  // threads started, the queued list's first pass over.
  bOk = bOk && bench.Forward(5) && queued.Forward(5) && bench.Floor(5);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  double dForward = 0, dFloor = 0, dQueued = 0, dForwardCpu = 0, dFloorCpu = 0;
  for (int r = 0; bOk && r < nRounds; ++r) {
    const int n = nRequests / nRounds + (r < nRequests % nRounds ? 1 : 0);
    // The order turns, so that no part always follows the same other.
    for (int nPart = 0; bOk && nPart < 3; ++nPart) {
      const int nWhich = (nPart + r) % 3;
      const auto t0 = Clock::now();
      const double c0 = nWhich == 0 ? bench.Processor() : ChildrenSeconds();
      bOk = nWhich == 0 ? bench.Forward(n) : nWhich == 1 ? bench.Floor(n) : queued.Forward(n);
      (nWhich == 0 ? dForward : nWhich == 1 ? dFloor : dQueued) += Seconds(Clock::now() - t0);
      if (nWhich == 0) dForwardCpu += bench.Processor() - c0;
      if (nWhich == 1) dFloorCpu += ChildrenSeconds() - c0;
    }
  }
  bench.Stop();
  queued.Stop();
  if (!bOk || dFloor <= 0 || dForward <= 0) {
    std::printf("ratio: forward/perl-floor = unavailable\n");
    std::printf("ratio: forward-10k-queued/forward-empty = unavailable\n");
    return 1;
  }
  std::printf("forward:    %d requests in %.2f s, %.2f ms each, %.1f requests/s\n", nRequests, dForward,
              dForward * 1000 / nRequests, nRequests / dForward);
  std::printf("forward with %d queued: %d requests in %.2f s, %.2f ms each\n", nQueued, nRequests, dQueued,
              dQueued * 1000 / nRequests);
  std::printf("perl floor: %d main analysis runs and %d agent script runs in %.2f s, %.2f ms a pair\n", nRequests,
              nRequests, dFloor, dFloor * 1000 / nRequests);
  std::printf("processor: forward %.2f ms a request, perl floor %.2f ms a pair (%.2f times)\n",
              dForwardCpu * 1000 / nRequests, dFloorCpu * 1000 / nRequests, dFloorCpu > 0 ? dForwardCpu / dFloorCpu : 0);
  std::printf("ratio: forward/perl-floor = %.2f\n", dForward / dFloor);
  std::printf("ratio: forward-10k-queued/forward-empty = %.2f\n", dQueued / dForward);
  return 0;
}
