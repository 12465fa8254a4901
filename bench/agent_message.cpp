// One agent request carrying a script of 1,000 lines of 60 characters, from
// building it to its parsed tables: built, enciphered in session mode, sent
// over a local socket pair, received, deciphered and parsed. The baseline
// moves the same number of bytes the cheapest enciphered way: Blowfish over
// the whole buffer, the same socket pair, Blowfish back on the other side
// (each side with its own key schedule, as each message has). The last line
//   ratio: agent-message/raw = X.XX
// is the time of the message over the time of the baseline.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "BestTime.h"
#include "agent/AgentMessage.h"
#include "agent/AgentRequest.h"
#include "agent/AgentSocket.h"
#include "crypto/Blowfish.h"
#include "platform/Socket.h"

namespace {

constexpr int kLines = 1000;
constexpr int kLineChars = 60;
const char16_t kSendingText[] = u"1DD4-62A9-0C3B-77E0-8F11-3A5D-B2C4-9E06";

CStringArray ScriptLines() {
  CStringArray lines;
  for (int i = 0; i < kLines; ++i) {
    CString s = FormatText(u"print OUT \"account %05d: password changed on host\\n\";", i);
    while (s.GetLength() < kLineChars) s += u'#';
    lines.push_back(s.Left(kLineChars));
  }
  return lines;
}

struct Pair {
  CAgentSocket sender, receiver;
  Pair() : sender(Make(0)), receiver(Make(1)) {
    sender.SetSessionTexts(kSendingText, u"unused");
    receiver.SetSessionTexts(u"unused", kSendingText);
  }
  static SOCKET Make(int nEnd) {
    static SOCKET s_ends[2];
    if (nEnd == 0) CreateSocketPair(s_ends[0], s_ends[1]);
    return std::move(s_ends[nEnd]);
  }
};

size_t g_nMessageBytes = 0;

void BM_AgentMessage(benchmark::State& state) {
  const CStringArray lines = ScriptLines();
  Pair pair;
  for (auto _ : state) {
    CAgentRequest request;
    request.m_message.SetOpCode(OP_SEND_SCRIPT);
    request.m_message.AddStringList(LIST_SCRIPT_INPUT, lines);
    CWideText error;
    if (!request.m_message.Send(pair.sender, error)) state.SkipWithError("send");
    CAgentMessage reply;
    if (!reply.Receive(pair.receiver, error)) state.SkipWithError("receive");
    if (reply.GetStringTable(LIST_SCRIPT_INPUT).GetCount() != static_cast<size_t>(kLines)) state.SkipWithError("lines");
    g_nMessageBytes = reply.GetUsed();
    benchmark::DoNotOptimize(reply.GetBuffer());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_nMessageBytes));
}
BENCHMARK(BM_AgentMessage);

void BM_Raw(benchmark::State& state) {
  if (g_nMessageBytes == 0) {
    // The message size, taken once from a message like the measured one.
    CAgentRequest request;
    request.m_message.AddStringList(LIST_SCRIPT_INPUT, ScriptLines());
    g_nMessageBytes = request.m_message.GetUsed() + 24;
  }
  const size_t nBytes = g_nMessageBytes & ~static_cast<size_t>(7);
  std::vector<BYTE> out(nBytes), in(nBytes);
  for (size_t i = 0; i < nBytes; ++i) out[i] = static_cast<BYTE>(i * 31 + 7);
  const std::string key = "0000EE78-00000010-1DD4-62A9-0C3B-77E0-8F11-3A5D-B2C4-9E06";
  Pair pair;
  for (auto _ : state) {
    CBlowfish encipher(key.data(), static_cast<int>(key.size()));
    encipher.Encrypt(out.data(), static_cast<DWORD>(nBytes));
    for (size_t n = 0; n < nBytes;) {
      int k = pair.sender.Write(out.data() + n, static_cast<int>(std::min<size_t>(nBytes - n, 32768)));
      if (k <= 0) {
        state.SkipWithError("write");
        break;
      }
      n += static_cast<size_t>(k);
    }
    for (size_t n = 0; n < nBytes;) {
      int k = pair.receiver.Read(in.data() + n, static_cast<int>(nBytes - n));
      if (k <= 0) {
        state.SkipWithError("read");
        break;
      }
      n += static_cast<size_t>(k);
    }
    CBlowfish decipher(key.data(), static_cast<int>(key.size()));
    decipher.Decrypt(in.data(), static_cast<DWORD>(nBytes));
    benchmark::DoNotOptimize(in.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * nBytes));
}
BENCHMARK(BM_Raw);

}  // namespace

int main(int argc, char** argv) {
  CBestTimeReporter reporter;  // plain text: the last line is read by scripts
  if (!RunInterleaved(argc, argv, 25, "0.04", reporter)) return 1;
  const double dMessage = reporter.Best("BM_AgentMessage"), dRaw = reporter.Best("BM_Raw");
  if (dMessage <= 0 || dRaw <= 0) {
    std::printf("ratio: agent-message/raw = unavailable\n");
    return 1;
  }
  std::printf("ratio: agent-message/raw = %.2f\n", dMessage / dRaw);
  return 0;
}
