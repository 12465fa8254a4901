// The log's line path: a formatted line written and flushed to the file, a
// private object's buffered line (with and without a mask list), and a
// 200-line block handed to the file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "log/LogFile.h"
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

}  // namespace

BENCHMARK_MAIN();
