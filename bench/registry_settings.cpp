// A setting read on an unchanged registry file (CControllerSettings::IsOn,
// as every connection does several times) against a bare stat() of that
// file, the least any read that must see other processes' changes can cost.
// Ends with
//   ratio: settings-read/stat = X.XX
// the time of one read over the time of one stat(), each at its best
// repetition; it should stay at or below 3.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "BestTime.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "support/ControllerSettings.h"

namespace {

std::string g_file;

void BM_SettingsIsOn(benchmark::State& state) {
  BOOL on = FALSE;
  for (auto _ : state) {
    on = CControllerSettings::IsOn(SETTING_VALIDATION);
    benchmark::DoNotOptimize(on);
  }
  if (!on) state.SkipWithError("the setting did not read as on");
}
BENCHMARK(BM_SettingsIsOn);

void BM_Stat(benchmark::State& state) {
  struct stat st {};
  for (auto _ : state) {
    int r = ::stat(g_file.c_str(), &st);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_Stat);

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "credflow-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  g_file = tmpl + "/registry.reg";
  {
    // A registry of the size a site has: the settings among other keys.
    std::ofstream f(g_file);
    f << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvox AG\\KORCredFlow]\n"
         "\"Common-Logfile\"=\"/opt/kor-credflow/Controller/KOR CredFlow Logfile.txt\"\n"
         "\"Retry-Every-Minutes\"=dword:0000000a\n\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvox AG\\KORCredFlow\\Controller\\Settings]\n"
         "\"Settings m_bTestMode\"=dword:00000000\n\"Settings m_nVerbose\"=dword:00000001\n"
         "\"Settings m_bVerboseOnError\"=dword:00000001\n\"Settings LogfileFolder\"=\"\"\n";
    for (int i = 0; i < 5; ++i) f << "\"Settings strMain" << i << "\"=\"\"\n\"Settings strCommon" << i << "\"=\"\"\n";
    f << "\"Settings m_bValidation\"=dword:00000001\n";
  }
  RegSetFilePath(FromUtf8(g_file));

  CBestTimeReporter reporter;
  if (!RunInterleaved(argc, argv, 25, "0.04", reporter)) return 1;
  std::filesystem::remove_all(tmpl);
  const double dRead = reporter.Best("BM_SettingsIsOn"), dStat = reporter.Best("BM_Stat");
  if (dRead <= 0 || dStat <= 0) {
    std::printf("ratio: settings-read/stat = unavailable\n");
    return 1;
  }
  std::printf("ratio: settings-read/stat = %.2f\n", dRead / dStat);
  return 0;
}
