// The agent reply reader: the fuzzer's bytes arrive over a local socket
// pair as an agent's reply would, header and body (at most 64 KiB, which
// the pair holds before anyone reads). The first byte
// steers how they are sent:
//   bit 0  the header's size is set to the real length, so that the records
//          are reached;
//   bit 1  the body's whole blocks are enciphered under the key the header
//          implies (its size, op code and, in mode 3, the session text), so
//          that the parser behind the cipher is reached;
//   bit 2  the connection holds a receiving session text.
// Every value of a reply that was accepted is read back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "agent/AgentMessage.h"
#include "agent/AgentSocket.h"
#include "crypto/Blowfish.h"
#include "log/LogFile.h"
#include "platform/Socket.h"

namespace {

const char kSessionText[] = "1DD4-62A9-0C3B-77E0-8F11-3A5D-B2C4-9E06";

constexpr size_t kMaxInput = 65536;

struct TraceEverything {
  // Every line of the codec is formatted; none is kept.
  TraceEverything() { GetMainLog().SetTraceLevel(9); }
};

DWORD Le32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  static TraceEverything traceEverything;
  if (nSize == 0) return 0;
  if (nSize > kMaxInput) nSize = kMaxInput;
  const BYTE bControl = pData[0];
  // A header shorter than 16 bytes would only be waited for.
  std::vector<BYTE> wire(pData + 1, pData + nSize);
  if (wire.size() < 16) wire.resize(16, 0);
  if (bControl & 1) {
    const DWORD n = static_cast<DWORD>(wire.size());
    for (int i = 0; i < 4; ++i) wire[i] = static_cast<BYTE>(n >> (8 * i));
  }
  if (bControl & 2) {
    char key[128];
    int nKey = std::snprintf(key, sizeof key, "%08X-%08X", Le32(wire.data()), Le32(wire.data() + 12));
    if (Le32(wire.data() + 4) == 3 && (bControl & 4)) {
      nKey = std::snprintf(key, sizeof key, "%08X-%08X-%s", Le32(wire.data()), Le32(wire.data() + 12), kSessionText);
    }
    CBlowfish cipher(key, nKey);
    const DWORD nWhole = static_cast<DWORD>((wire.size() - 16) & ~static_cast<size_t>(7));
    cipher.Encrypt(wire.data() + 16, nWhole);
  }

  SOCKET writer, readerEnd;
  if (CreateSocketPair(writer, readerEnd) != 0) return 0;
  CAgentSocket reader(std::move(readerEnd));
  reader.SetTimeout(5000);
  if (bControl & 4) reader.SetSessionTexts(CString(u"unused"), CString(kSessionText));
  size_t nSent = 0;
  while (nSent < wire.size()) {
    int k = send(writer, reinterpret_cast<const char*>(wire.data()) + nSent, static_cast<int>(wire.size() - nSent), 0);
    if (k <= 0) break;
    nSent += static_cast<size_t>(k);
  }
  shutdown(writer, SD_SEND);

  GetMainLog().StartCapture(FALSE);
  CAgentMessage msg;
  CWideText error;
  if (msg.Receive(reader, error)) {
    CStringArray items;
    for (int id = -1; id <= 23; ++id) {
      CString s = msg.GetString(id);
      s.Wipe();
      msg.GetStringList(id, items);
      std::vector<BYTE> bytes = msg.GetBytes(id);
      (void)msg.GetFlag(id);
      (void)msg.GetNumber(id);
      (void)bytes;
    }
    // The reply's mode carries into a new request on the same message.
    msg.Reset(OP_GET_PLATFORM);
    msg.AddStringList(LIST_SCRIPT_INPUT, items);
  }
  GetMainLog().StartCapture(FALSE);
  return 0;
}
