// Shared by the benchmarks that compare two ways of doing one job in one
// process: repetitions are interleaved at random so that load on the machine
// touches both alike, and each side is taken at its best repetition of
// processor time (many short repetitions, so that each side gets some that
// other work on the machine left alone). The cipher and digest benchmarks end
// with RunRatioMain's line
//   ratio: NAME = X.XX
// our throughput over libcrypto's.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

// bRealTime: wall-clock time in place of processor time, for a side whose
// work is done partly in another process.
class CBestTimeReporter : public benchmark::ConsoleReporter {
 public:
  explicit CBestTimeReporter(bool bRealTime = false) : benchmark::ConsoleReporter(OO_Tabular), m_bRealTime(bRealTime) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      const double dSeconds =
          (m_bRealTime ? run.real_accumulated_time : run.cpu_accumulated_time) / static_cast<double>(run.iterations);
      auto it = m_best.try_emplace(run.run_name.function_name, std::numeric_limits<double>::infinity()).first;
      it->second = std::min(it->second, dSeconds);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Best(const std::string& strName) const {
    auto it = m_best.find(strName);
    return it == m_best.end() ? 0.0 : it->second;
  }

 private:
  bool m_bRealTime;
  std::map<std::string, double> m_best;
};

// Runs the registered benchmarks, nRepetitions short repetitions each of at
// least pszMinTime seconds, interleaved; false when the command line holds
// arguments the library does not know.
inline bool RunInterleaved(int argc, char** argv, int nRepetitions, const char* pszMinTime,
                           CBestTimeReporter& reporter) {
  std::vector<char*> args(argv, argv + argc);
  std::string strInterleave = "--benchmark_enable_random_interleaving=true";
  std::string strRepetitions = "--benchmark_repetitions=" + std::to_string(nRepetitions);
  std::string strMinTime = std::string("--benchmark_min_time=") + pszMinTime;
  args.insert(args.begin() + 1, {strInterleave.data(), strRepetitions.data(), strMinTime.data()});
  int nArgs = static_cast<int>(args.size());
  benchmark::Initialize(&nArgs, args.data());
  if (benchmark::ReportUnrecognizedArguments(nArgs, args.data())) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

// pszOurs and pszReference are the names the two benchmarks were registered under.
inline int RunRatioMain(int argc, char** argv, const char* pszRatio, const char* pszOurs, const char* pszReference) {
  CBestTimeReporter reporter;  // plain text: the last line is read by scripts
  if (!RunInterleaved(argc, argv, 25, "0.04", reporter)) return 1;
  const double dOurs = reporter.Best(pszOurs), dReference = reporter.Best(pszReference);
  if (dOurs <= 0 || dReference <= 0) {
    std::printf("ratio: %s = unavailable\n", pszRatio);
    return 1;
  }
  std::printf("ratio: %s = %.2f\n", pszRatio, dReference / dOurs);
  return 0;
}
