// CBC encipher of 4096-byte buffers (the size of a notification packet body)
// under a 22-byte key: CBlowfish::Encrypt against libcrypto's BF_cbc_encrypt
// with the same fixed vector.
#include <cstring>
#include <vector>

#include "BestTime.h"
#include "crypto/Blowfish.h"

#ifdef CREDFLOW_HAVE_OPENSSL
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>
#endif

namespace {

constexpr int kBufferBytes = 4096;
const BYTE kKey[22] = {'1', '7', '0', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K'};

std::vector<BYTE> MakeBuffer() {
  std::vector<BYTE> buffer(kBufferBytes);
  for (int i = 0; i < kBufferBytes; ++i) buffer[i] = static_cast<BYTE>(i * 13 + 7);
  return buffer;
}

void BM_Ours(benchmark::State& state) {
  const CBlowfish bf(kKey, sizeof kKey);
  auto buffer = MakeBuffer();
  for (auto _ : state) {
    bf.Encrypt(buffer.data(), kBufferBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferBytes);
}
BENCHMARK(BM_Ours);

// For information: deciphering, as the listener does with every packet.
void BM_OursDecipher(benchmark::State& state) {
  const CBlowfish bf(kKey, sizeof kKey);
  auto buffer = MakeBuffer();
  for (auto _ : state) {
    bf.Decrypt(buffer.data(), kBufferBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferBytes);
}
BENCHMARK(BM_OursDecipher);

#ifdef CREDFLOW_HAVE_OPENSSL
void BM_Libcrypto(benchmark::State& state) {
  BF_KEY key;
  BF_set_key(&key, sizeof kKey, kKey);
  auto buffer = MakeBuffer();
  for (auto _ : state) {
    unsigned char iv[8];
    std::memcpy(iv, CBlowfish::s_abInitVector, sizeof iv);
    BF_cbc_encrypt(buffer.data(), buffer.data(), kBufferBytes, &key, iv, BF_ENCRYPT);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferBytes);
}
BENCHMARK(BM_Libcrypto);
#endif

}  // namespace

int main(int argc, char** argv) { return RunRatioMain(argc, argv, "bf-cbc-4096", "BM_Ours", "BM_Libcrypto"); }
