// One script run through CScriptRunner (batch file, credflow-cmd, Perl, four
// captured files) against starting Perl directly on the same script with its
// output and errors sent to files. The last line gives the ratio of the two
// wall-clock times per run; the line before it the ratio of the processor
// time the two take, this process's and Perl's and the interpreter's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Process.h"
#include "platform/Text.h"
#include "script/AppPaths.h"
#include "script/ScriptRunner.h"

namespace fs = std::filesystem;

namespace {

const CStringArray kScript = {u"print \"hello\\n\";", u"print STDERR \"note\\n\";"};

fs::path& Folder() {
  static fs::path folder;
  return folder;
}

// One script run through the runner.
bool RunScript() {
  CScriptRunner runner(u"Processing", u"Bench", kScript, FALSE, FALSE, {});
  runner.Run(0);
  return runner.m_astrPerlOutput.size() == 1;
}

// Perl started directly on the same script, its streams in files.
bool RunBarePerl(const CString& strPerl, const CString& strScript) {
  CProcess perl;
  perl.RedirectToFile(1, FromUtf8((Folder() / "out.txt").string()));
  perl.RedirectToFile(2, FromUtf8((Folder() / "err.txt").string()));
  if (!perl.Create(strPerl, {strScript}, CString())) return false;
  return perl.Wait() == 0;
}

// Processor time of this process and of its children that have ended and
// been waited for: what one side costs the machine, which other work on it
// does not change the way it changes the wall-clock times.
double CpuSeconds() {
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  rusage self {}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

double g_dRunSeconds = 0;
double g_dBareSeconds = 0;
double g_dRunCpuSeconds = 0;
double g_dBareCpuSeconds = 0;

// Both in every iteration, one after the other, so that a machine whose load
// changes during the benchmark weighs on both alike.
void BM_ScriptRunAgainstBarePerl(benchmark::State& state) {
  fs::path script = Folder() / "bare.pl";
  {
    std::ofstream out(script, std::ios::binary);
    for (size_t i = 0; i < kScript.size(); ++i) out << ToAnsi(kScript[i]) << (i + 1 < kScript.size() ? "\r\n" : "");
  }
  CString strPerl;
  if (!SearchPath(u"TarvoxPerl", strPerl)) state.SkipWithError("TarvoxPerl is not on PATH");
  CString strScript = FromUtf8(script.string());
  double dRun = 0, dBare = 0, dRunCpu = 0, dBareCpu = 0;
  bool bRunFirst = true;
  for (auto _ : state) {
    // The order alternates, so that neither side always follows the other.
    for (int nPart = 0; nPart < 2; ++nPart) {
      bool bRun = (nPart == 0) == bRunFirst;
      const double dCpu0 = CpuSeconds();
      auto t0 = std::chrono::steady_clock::now();
      if (bRun && !RunScript()) state.SkipWithError("the script printed nothing");
      if (!bRun && !RunBarePerl(strPerl, strScript)) state.SkipWithError("perl failed");
      double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      (bRun ? dRun : dBare) += d;
      (bRun ? dRunCpu : dBareCpu) += CpuSeconds() - dCpu0;
    }
    bRunFirst = !bRunFirst;
  }
  state.counters["script_run_ms"] = benchmark::Counter(dRun * 1000, benchmark::Counter::kAvgIterations);
  state.counters["bare_perl_ms"] = benchmark::Counter(dBare * 1000, benchmark::Counter::kAvgIterations);
  state.counters["script_run_cpu_ms"] = benchmark::Counter(dRunCpu * 1000, benchmark::Counter::kAvgIterations);
  state.counters["bare_perl_cpu_ms"] = benchmark::Counter(dBareCpu * 1000, benchmark::Counter::kAvgIterations);
  g_dRunSeconds = dRun;
  g_dBareSeconds = dBare;
  g_dRunCpuSeconds = dRunCpu;
  g_dBareCpuSeconds = dBareCpu;
}

BENCHMARK(BM_ScriptRunAgainstBarePerl)->UseRealTime()->MinTime(3.0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Folder() = fs::temp_directory_path() / ("credflow-bench-" + std::to_string(::getpid()));
  fs::create_directories(Folder() / "temp");
  ::setenv("TEMP", (Folder() / "temp").c_str(), 1);
  std::string path = std::string(CREDFLOW_MODULE_DIR) + "/../KOR Perl/bin:" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("COMSPEC", CREDFLOW_MODULE_DIR "/credflow-cmd", 1);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(Folder());
  if (g_dBareSeconds <= 0) {
    std::printf("ratio: script-run/bare-perl = n/a\n");
    return 0;
  }
  if (g_dBareCpuSeconds > 0) std::printf("processor time: script-run/bare-perl = %.2f\n", g_dRunCpuSeconds / g_dBareCpuSeconds);
  std::printf("ratio: script-run/bare-perl = %.2f\n", g_dRunSeconds / g_dBareSeconds);
  return 0;
}
