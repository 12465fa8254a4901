// Key schedule of a 22-byte key (the length of a notification packet key):
// constructing a CBlowfish against libcrypto's BF_set_key, and two or four
// schedules built at once (rows BM_Ours2Way and BM_Ours4Way, their
// items/s counting schedules). The last line compares one schedule with
// libcrypto's.
#include <cstring>
#include <vector>

#include "BestTime.h"
#include "crypto/Blowfish.h"

#ifdef CREDFLOW_HAVE_OPENSSL
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>
#endif

namespace {

BYTE g_abKey[22] = {'1', '7', '0', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K'};

void BM_Ours(benchmark::State& state) {
  for (auto _ : state) {
    CBlowfish bf(g_abKey, sizeof g_abKey);
    benchmark::DoNotOptimize(&bf);
    benchmark::ClobberMemory();
    ++g_abKey[0];
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ours);

// Two and four schedules built side by side (CBlowfish::SetKeys); the time
// per schedule is the row's time over its items.
template <int N>
void BM_OursInterleaved(benchmark::State& state) {
  std::vector<CBlowfish> ciphers(N, CBlowfish(g_abKey, 1));
  CBlowfish* apCiphers[N];
  BYTE abKeys[N][sizeof g_abKey];
  CBlowfish::CKey aKeys[N];
  for (int k = 0; k < N; ++k) {
    apCiphers[k] = &ciphers[k];
    std::memcpy(abKeys[k], g_abKey, sizeof g_abKey);
    abKeys[k][1] = static_cast<BYTE>('a' + k);
    aKeys[k] = {abKeys[k], static_cast<int>(sizeof g_abKey)};
  }
  for (auto _ : state) {
    CBlowfish::SetKeys(apCiphers, aKeys, N);
    benchmark::DoNotOptimize(ciphers.data());
    benchmark::ClobberMemory();
    for (auto& key : abKeys) ++key[0];
  }
  state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_OursInterleaved<2>)->Name("BM_Ours2Way");
BENCHMARK(BM_OursInterleaved<4>)->Name("BM_Ours4Way");

#ifdef CREDFLOW_HAVE_OPENSSL
void BM_Libcrypto(benchmark::State& state) {
  for (auto _ : state) {
    BF_KEY key;
    BF_set_key(&key, sizeof g_abKey, g_abKey);
    benchmark::DoNotOptimize(&key);
    benchmark::ClobberMemory();
    ++g_abKey[0];
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Libcrypto);
#endif

}  // namespace

int main(int argc, char** argv) { return RunRatioMain(argc, argv, "bf-setkey", "BM_Ours", "BM_Libcrypto"); }
