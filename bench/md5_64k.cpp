// MD5 of 64 KiB: CMd5 Init/Update/Final against libcrypto's MD5.
#include <vector>

#include "BestTime.h"
#include "crypto/Md5.h"

#ifdef CREDFLOW_HAVE_OPENSSL
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#endif

namespace {

// Times two MD5 implementations over identical generated input, with the buffer built before the
// timed loop so only hashing is measured. The libcrypto side is compiled only when
// CREDFLOW_HAVE_OPENSSL is defined.
constexpr int kBytes = 64 * 1024;

std::vector<BYTE> MakeData() {
  std::vector<BYTE> data(kBytes);
  // The cast keeps the low byte: i = 9 gives 264, stored as 8. The pattern repeats every 256
  // bytes.
  for (int i = 0; i < kBytes; ++i) data[i] = static_cast<BYTE>(i * 29 + 3);
  return data;
}

void BM_Ours(benchmark::State& state) {
  const auto data = MakeData();
  BYTE abDigest[CMd5::kDigestBytes];
  for (auto _ : state) {
    CMd5 md5;
    md5.Init();
    md5.Update(data.data(), kBytes);
    md5.Final(abDigest);
    benchmark::DoNotOptimize(abDigest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_Ours);

#ifdef CREDFLOW_HAVE_OPENSSL
void BM_Libcrypto(benchmark::State& state) {
  const auto data = MakeData();
  unsigned char abDigest[MD5_DIGEST_LENGTH];
  for (auto _ : state) {
    MD5(data.data(), kBytes, abDigest);
    benchmark::DoNotOptimize(abDigest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_Libcrypto);
#endif

}  // namespace

// These strings are the names BENCHMARK registers, so rename function and string together.
int main(int argc, char** argv) { return RunRatioMain(argc, argv, "md5-64k", "BM_Ours", "BM_Libcrypto"); }
