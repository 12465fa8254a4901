// Key schedule of a 22-byte key (the length of a notification packet key):
// constructing a CBlowfish against libcrypto's BF_set_key.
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
