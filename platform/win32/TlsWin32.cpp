// The TLS engine on Windows: Schannel through SSPI. Not there yet: every
// context fails to load, so that the Windows controller refuses a TLS
// client (and serves plain ones) and credflow-admin notify --tls fails,
// rather than either speaking TLS without checks.
#include "platform/TlsSystem.h"

namespace tls_system {

struct Context {};
struct Engine {};

Context* CreateContext(bool, const Files&, std::string& strError) {
  strError = "TLS is not available in the Windows build yet";
  return nullptr;
}
void FreeContext(Context* p) { delete p; }
Engine* CreateEngine(Context*, bool, const std::string&, std::string& strError) {
  strError = "TLS is not available in the Windows build yet";
  return nullptr;
}
void FreeEngine(Engine* p) { delete p; }
void PutInput(Engine*, const void*, std::size_t) {}
std::size_t PendingOutput(Engine*) { return 0; }
std::size_t TakeOutput(Engine*, void*, std::size_t) { return 0; }
Status Handshake(Engine*) { return Status::kFailed; }
Status Read(Engine*, void*, std::size_t, std::size_t* pnRead) {
  *pnRead = 0;
  return Status::kFailed;
}
Status Write(Engine*, const void*, std::size_t) { return Status::kFailed; }
void CloseNotify(Engine*) {}
std::string ErrorText(Engine*) { return "TLS is not available in the Windows build yet"; }
void GetPeer(Engine*, Peer& peer) { peer = Peer(); }

}  // namespace tls_system
