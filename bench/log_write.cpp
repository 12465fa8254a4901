// The log's line path: a formatted line written and flushed to the file, a
// private object's buffered line (with and without a mask list), and a
// 200-line block handed to the file.
// Then what noticing a rotation costs each line: the log file's look for a
// rotation (at most one watch read per coarse-clock tick) against a plain
// append, and a stat of the path at every line against the same; the two
// ratios (throughput with the check over throughput without) are printed
// last.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench/BestTime.h"
#include "log/LogFile.h"
#include "platform/AppendFile.h"
#include "platform/Text.h"
#include "support/Masking.h"

namespace fs = std::filesystem;

namespace {

struct TempLog {
  TempLog() {
    dir = fs::temp_directory_path() / ("credflow-bench-log-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    log.OpenInFolder(FromUtf8(dir.string()), FALSE, TRUE, TRUE, u"bench.txt", u"bench", u"txt");
  }
  ~TempLog() {
    log.Close();
    fs::remove_all(dir);
  }
  fs::path dir;
  CLogFile log;
};

void BM_WriteLineToFile(benchmark::State& state) {
  TempLog t;
  int n = 0;
  for (auto _ : state) t.log.Write(u"Info ..: Connection %d from %s port %u", ++n, u"127.0.0.1", 7260u);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLineToFile);

void BM_WriteLineBuffered(benchmark::State& state) {
  CLogFile conn;
  conn.MakePrivate(101);
  int n = 0;
  for (auto _ : state) {
    conn.Write(u"Info ..: Connection %d from %s port %u", ++n, u"127.0.0.1", 7260u);
    if (conn.GetBuffer().size() >= 10000) conn.GetBuffer().clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLineBuffered);

// The same line in a connection's log that masks with a password's forms.
void BM_WriteLineBufferedMasked(benchmark::State& state) {
  CLogFile conn;
  conn.MakePrivate(101);
  conn.AddMasks(MakePasswordMasks(u"N3w-Pa$$w0rd!"));
  int n = 0;
  for (auto _ : state) {
    conn.Write(u"Info ..: Connection %d from %s port %u", ++n, u"127.0.0.1", 7260u);
    if (conn.GetBuffer().size() >= 10000) conn.GetBuffer().clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLineBufferedMasked);

void BM_WriteBlock200(benchmark::State& state) {
  TempLog t;
  CStringArray lines;
  for (int i = 0; i < 200; ++i) lines.push_back(FormatText(u"Info ..: block line %d of a connection", i));
  for (auto _ : state) t.log.WriteBlock(101, lines);
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_WriteBlock200);

// One line appended to a file of its own, as the log writes it.
struct TempAppend {
  TempAppend() {
    dir = fs::temp_directory_path() / ("credflow-bench-append-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    path = (dir / "append.txt").string();
    CString strError;
    file.Open(FromUtf8(path), strError);
  }
  ~TempAppend() {
    file.Close();
    fs::remove_all(dir);
  }
  fs::path dir;
  std::string path;
  CAppendFile file;
  const std::string line = "[0101] Info ..: Connection 1234 from 127.0.0.1 port 7260\r\n";
};

void BM_AppendPlain(benchmark::State& state) {
  TempAppend t;
  for (auto _ : state) benchmark::DoNotOptimize(t.file.Append(t.line));
}
BENCHMARK(BM_AppendPlain);

void BM_AppendWatched(benchmark::State& state) {
  TempAppend t;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.file.IsReplaced());
    benchmark::DoNotOptimize(t.file.Append(t.line));
  }
}
BENCHMARK(BM_AppendWatched);

void BM_AppendStatPerLine(benchmark::State& state) {
  TempAppend t;
  for (auto _ : state) {
    struct stat st {};
    benchmark::DoNotOptimize(::stat(t.path.c_str(), &st));
    benchmark::DoNotOptimize(t.file.Append(t.line));
  }
}
BENCHMARK(BM_AppendStatPerLine);

}  // namespace

int main(int argc, char** argv) {
  CBestTimeReporter reporter;
  if (!RunInterleaved(argc, argv, 15, "0.04", reporter)) return 1;
  const double dPlain = reporter.Best("BM_AppendPlain");
  const double dWatched = reporter.Best("BM_AppendWatched"), dStat = reporter.Best("BM_AppendStatPerLine");
  if (dPlain <= 0 || dWatched <= 0 || dStat <= 0) return 1;
  // Throughput with the check over throughput without it.
  std::printf("ratio: log-line-rotation-watch = %.2f\n", dPlain / dWatched);
  std::printf("ratio: log-line-stat-per-line = %.2f\n", dPlain / dStat);
  return 0;
}
