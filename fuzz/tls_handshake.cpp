// The controller's side of a TLS handshake fed with the fuzzer's bytes as
// what a client sent, in pieces, as the session hands them over: the system's
// TLS must refuse what it cannot parse, never read beyond it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "platform/TlsSystem.h"
#include "tests/tls/TestPki.h"

namespace {

tls_system::Context* ServerContext() {
  // The certificates are made in a folder of this run's own and removed
  // once the context has read them.
  static tls_system::Context* pContext = [] {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("credflow-fuzz-tls-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    tls_system::Context* p = nullptr;
    {
      const CTestPki pki(dir);
      std::string strError;
      p = tls_system::CreateContext(true, {pki.server.cert, pki.server.key, pki.caFile, ""}, strError);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return p;
  }();
  return pContext;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  tls_system::Context* pContext = ServerContext();
  if (!pContext) return 0;
  std::string strError;
  tls_system::Engine* pEngine = tls_system::CreateEngine(pContext, true, std::string(), strError);
  if (!pEngine) return 0;
  std::uint8_t out[4096];
  std::size_t nAt = 0;
  for (;;) {
    const tls_system::Status status = tls_system::Handshake(pEngine);
    while (tls_system::TakeOutput(pEngine, out, sizeof out) > 0) {
    }
    if (status != tls_system::Status::kWantInput || nAt >= nSize) break;
    // Pieces of 1 to 64 bytes, as a drip-feeding peer sends them.
    const std::size_t nPiece = 1 + (pData[nAt] % 64);
    const std::size_t n = nPiece < nSize - nAt ? nPiece : nSize - nAt;
    tls_system::PutInput(pEngine, pData + nAt, n);
    nAt += n;
  }
  tls_system::Peer peer;
  tls_system::GetPeer(pEngine, peer);
  tls_system::FreeEngine(pEngine);
  return 0;
}
