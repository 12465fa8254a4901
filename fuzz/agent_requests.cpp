// The agent's side of the agent protocol: the requests credflow-agent
// receives on a connection, from the framing to requests 22, 16 and 15.
//
// The first byte chooses how the rest reaches the agent:
//   bit 0 clear  the rest as raw bytes of the controller's stream;
//   bit 0 set    a real handshake first, then the rest as messages, each
//                an opcode (4 bytes), a body length (2 bytes) and the body,
//                sent in the session mode as a controller sends them (the
//                target adds the header, the padding record and the cipher).
//   bit 1        the handshake announces session binding (the agent binds
//                the session texts to it); clear, the agent allows an
//                unbound session.
//   bit 2        every request 16 gets file names that carry a fresh
//                controller time, appended to the fuzzer's body, so that
//                the store and run paths past the freshness check are
//                reached.
// Scripts "run" with /bin/true: nothing the fuzzer writes is executed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentFields.h"
#include "agent/AgentMessage.h"
#include "agent/AgentSocket.h"
#include "agent/Handshake.h"
#include "crypto/Blowfish.h"
#include "platform/Random.h"
#include "platform/Text.h"
#include "tools/agent/AgentConnection.h"

namespace {

const CString kKey = u"fuzzing-key";

const CAgentSetup& Setup() {
  static const CAgentSetup setup = [] {
    char folder[] = "/tmp/fuzz-agent-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    const std::string keys = std::string(folder) + "/keys";
    FILE* f = std::fopen(keys.c_str(), "w");
    if (!f) std::abort();
    std::fputs("other-key\nfuzzing-key\n", f);
    std::fclose(f);
    const std::string work = std::string(folder) + "/work";
    if (::mkdir(work.c_str(), 0700) != 0) std::abort();
    CAgentSetup s;
    s.strKeyFile = FromUtf8(keys);
    s.strWorkDir = FromUtf8(work);
    s.strPerl = u"/bin/true";
    s.dwIdleTimeoutMs = 200;
    s.dwScriptTimeoutMs = 1000;
    s.bRequireBinding = false;
    return s;
  }();
  return setup;
}

void Put32(std::vector<BYTE>& b, size_t at, DWORD v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<BYTE>(v >> (8 * i));
}

// The controller's side of the handshake with the agent's second key.
bool Handshake(CAgentSocket& socket, const CAgentSetup& setup, bool bBind) {
  std::vector<BYTE> challenge(64, 0x5A);
  const std::vector<BYTE> keyBlock(32, 0xA5);
  CAgentMessage m;
  CString strError;
  m.SetEncryption(ENCRYPT_BLOWFISH);
  m.Reset(OP_AUTH_CHALLENGE);
  m.AddBytes(ARRAY_CHALLENGE, challenge.data(), challenge.size());
  m.AddBytes(ARRAY_KEY, keyBlock.data(), keyBlock.size());
  if (bBind) m.SetPaddingFiller(kBindingMark, sizeof kBindingMark);
  if (!m.Transact(socket, strError) || m.GetNumber(NUMBER_STATUS) == 0) return false;
  const bool bBound = m.PaddingStartsWith(kBindingMark, sizeof kBindingMark) != FALSE;
  const std::vector<BYTE> theirs = m.GetBytes(ARRAY_CHALLENGE);
  const std::vector<BYTE> response = EncipherChallenge(setup.labels.strController, kKey, theirs);
  m.Reset(OP_AUTH_RESPONSE);
  m.SetEncryption(ENCRYPT_BLOWFISH);
  m.AddBytes(ARRAY_RESPONSE, response.data(), response.size());
  m.AddNumber(NUMBER_COUNT_1, 1);
  m.AddNumber(NUMBER_COUNT_2, 2);
  if (!m.Transact(socket, strError) || m.GetNumber(NUMBER_STATUS) == 0) return false;
  if (bBound) {
    socket.SetSessionTexts(
        MakeBoundSessionText(setup.salts, setup.labels.strController, kKey, challenge, theirs, keyBlock),
        MakeBoundSessionText(setup.salts, setup.labels.strAgent, kKey, challenge, theirs, keyBlock));
  } else {
    socket.SetSessionTexts(MakeSessionText(setup.salts, setup.labels.strController, kKey),
                           MakeSessionText(setup.salts, setup.labels.strAgent, kKey));
  }
  return true;
}

// String records 11 to 13 naming files with the controller's time now.
std::vector<BYTE> FreshNames() {
  static std::uint64_t s_nLast = 0;
  std::uint64_t t = static_cast<std::uint64_t>(time(nullptr)) * 1000;
  if (t <= s_nLast) t = s_nLast + 1;
  s_nLast = t;
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "CredFlow-%08X-%04X-", static_cast<unsigned>(t / 1000),
                static_cast<unsigned>(t % 1000));
  std::vector<BYTE> out;
  const char* suffixes[3] = {"script-errors.txt", "script-input.txt", "script-output.txt"};
  for (int i = 0; i < 3; ++i) {
    std::string name = std::string(prefix) + suffixes[i];
    name.resize((name.size() + 4) & ~static_cast<size_t>(3), '\0');
    const size_t at = out.size();
    out.resize(at + 16 + name.size(), 0);
    Put32(out, at, static_cast<DWORD>(STRING_SCRIPT_FILE_ERRORS + i));
    Put32(out, at + 4, FIELD_STRING);
    Put32(out, at + 12, static_cast<DWORD>(name.size()));
    std::copy(name.begin(), name.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 16));
  }
  return out;
}

// One message of the fuzzer's as the controller sends it in the session mode.
std::vector<BYTE> SessionMessage(const CAgentSocket& socket, DWORD dwOp, const std::uint8_t* pBody, size_t nBody) {
  size_t nPad = 0;
  while ((nBody + 16 + nPad) % 8 != 0) ++nPad;
  std::vector<BYTE> b(16 + nBody + 16 + nPad, 0);
  std::copy(pBody, pBody + nBody, b.begin() + 16);
  Put32(b, 16 + nBody, 0);
  Put32(b, 16 + nBody + 4, FIELD_PADDING);
  Put32(b, 16 + nBody + 12, static_cast<DWORD>(nPad));
  Put32(b, 0, static_cast<DWORD>(b.size()));
  Put32(b, 4, ENCRYPT_SESSION);
  Put32(b, 12, dwOp);
  char key[32];
  std::snprintf(key, sizeof key, "%08X-%08X-", static_cast<unsigned>(b.size()), static_cast<unsigned>(dwOp));
  const std::string strKey = std::string(key) + std::string(socket.GetSendingText());
  CBlowfish cipher(strKey.data(), static_cast<int>(strKey.size()));
  cipher.Encrypt(b.data() + 16, static_cast<DWORD>(b.size() - 16));
  return b;
}

bool WriteAll(CAgentSocket& socket, const std::vector<BYTE>& b) {
  size_t n = 0;
  while (n < b.size()) {
    const int k = socket.Write(b.data() + n, static_cast<int>(b.size() - n));
    if (k <= 0) return false;
    n += static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  if (nSize == 0 || nSize > 65536) return 0;
  const CAgentSetup& setup = Setup();
  SOCKET a, b;
  if (CreateSocketPair(a, b) != 0) return 0;
  // The controller's messages go through a second descriptor of its end, so
  // that the end itself can be half-closed once they are written.
  CAgentSocket controller{SOCKET(::dup(a.Handle()))};
  CAgentSocket agent{std::move(b)};
  controller.SetTimeout(2000);
  std::thread serving([&] {
    CAgentConnection connection(setup, 1, u"fuzz");
    connection.Serve(agent);
  });
  if ((pData[0] & 1) == 0) {
    // Sixteen zero bytes close the stream with a header no message has, so
    // that a stream ending in part of a header does not wait for the rest.
    std::vector<BYTE> stream(pData + 1, pData + nSize);
    stream.resize(stream.size() + 16, 0);
    WriteAll(controller, stream);
  } else if (Handshake(controller, setup, (pData[0] & 2) != 0)) {
    size_t pos = 1;
    while (pos + 6 <= nSize) {
      const DWORD dwOp = DWORD(pData[pos]) | DWORD(pData[pos + 1]) << 8 | DWORD(pData[pos + 2]) << 16 |
                         DWORD(pData[pos + 3]) << 24;
      size_t nBody = size_t(pData[pos + 4]) | size_t(pData[pos + 5]) << 8;
      pos += 6;
      if (nBody > nSize - pos) nBody = nSize - pos;
      // Whole records only: the fresh names go after the fuzzer's body.
      std::vector<BYTE> body(pData + pos, pData + pos + nBody);
      if ((pData[0] & 4) != 0 && dwOp == OP_SEND_SCRIPT) {
        body.resize(nBody & ~static_cast<size_t>(3));
        const std::vector<BYTE> names = FreshNames();
        body.insert(body.end(), names.begin(), names.end());
      }
      if (!WriteAll(controller, SessionMessage(controller, dwOp, body.data(), body.size()))) break;
      pos += nBody;
    }
  }
  // No more from the controller: the agent ends once it has read it all.
  shutdown(a, SD_SEND);
  serving.join();
  return 0;
}
