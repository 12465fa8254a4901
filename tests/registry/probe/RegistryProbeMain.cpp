// The second process of the registry tests.
//   registry_probe watch MILLISECONDS
//       prints "validation N" each time CControllerSettings::IsOn of
//       SETTING_VALIDATION gives a new answer (first answer included), for
//       at most MILLISECONDS.
//   registry_probe add PREFIX COUNT
//       adds COUNT values PREFIX0.. below HKLM\SOFTWARE\Load, one write each;
//       exits 1 at the first write that fails.
//   registry_probe rewrite FIRST
//       keeps rewriting the values "blob0".."blob3" of HKLM\SOFTWARE\Crash,
//       in that order, each 1024 copies of one 32-bit generation number,
//       generations counting up from FIRST, until killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/Registry.h"
#include "support/ControllerSettings.h"

int main(int argc, char** argv) {
  if (argc >= 3 && !std::strcmp(argv[1], "watch")) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(argv[2]));
    int last = -1;
    while (std::chrono::steady_clock::now() < end) {
      int now = CControllerSettings::IsOn(SETTING_VALIDATION) ? 1 : 0;
      if (now != last) {
        std::printf("validation %d\n", now);
        std::fflush(stdout);
        last = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
  }
  if (argc >= 4 && !std::strcmp(argv[1], "add")) {
    CRegHandle h;
    if (RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Load", h.Receive()) != ERROR_SUCCESS) return 1;
    CString prefix(argv[2]);
    int n = std::atoi(argv[3]);
    for (int i = 0; i < n; ++i) {
      DWORD v = static_cast<DWORD>(i);
      LONG r = RegSetValueExW(h.Get(), FormatText(u"%s%d", prefix, i), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
      if (r != ERROR_SUCCESS) {
        std::fprintf(stderr, "write %d failed: %d\n", i, static_cast<int>(r));
        return 1;
      }
    }
    return 0;
  }
  if (argc >= 3 && !std::strcmp(argv[1], "rewrite")) {
    CRegHandle h;
    if (RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Crash", h.Receive()) != ERROR_SUCCESS) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (DWORD gen = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));; ++gen) {
      std::vector<DWORD> words(1024, gen);
      const BYTE* blob = reinterpret_cast<const BYTE*>(words.data());
      for (int k = 0; k < 4; ++k) {
        if (RegSetValueExW(h.Get(), FormatText(u"blob%d", k), 0, REG_BINARY, blob, 4096) != ERROR_SUCCESS) return 1;
      }
    }
  }
  std::fprintf(stderr, "usage: registry_probe watch MS | add PREFIX COUNT | rewrite FIRST\n");
  return 2;
}
