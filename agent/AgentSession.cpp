#include "agent/AgentSession.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "agent/AgentFields.h"
#include "agent/AgentMessage.h"
#include "agent/AgentRequest.h"
#include "agent/AgentTypes.h"
#include "agent/FingerprintSalts.h"
#include "agent/Handshake.h"
#include "agent/SecurityKeyStore.h"
#include "listener/AllowedClients.h"
#include "listener/RetryList.h"
#include "log/LogFile.h"
#include "platform/Module.h"
#include "platform/Random.h"
#include "platform/Resolve.h"
#include "platform/SocketError.h"
#include "script/AppPaths.h"
#include "support/ControllerSettings.h"
#include "support/TextFile.h"
#include "support/TextHelpers.h"

namespace {

constexpr DWORD kDefaultConnectSeconds = 10;
constexpr DWORD kDefaultReplySeconds = 300;
constexpr DWORD kMaxLimitSeconds = 86400;
constexpr size_t kResponseBytes = 64;

const char16_t* const kFileSuffixes[6] = {u"DOS-errors.txt",    u"DOS-input.bat",    u"DOS-output.txt",
                                          u"script-errors.txt", u"script-input.txt", u"script-output.txt"};

DWORD LimitMilliseconds(LPCWSTR lpszName, DWORD dwDefault) {
  DWORD dwSeconds = CControllerSettings::ReadDWORD(lpszName, dwDefault);
  if (dwSeconds == 0) dwSeconds = dwDefault;
  return std::min(dwSeconds, kMaxLimitSeconds) * 1000;
}

CString SocketText(int nCode) {
  CString strText;
  GetSocketErrorText(nCode, strText);
  return strText;
}

// Every occurrence of every mask text, longest first, becomes "########".
void MaskForLog(CStringArray& arrLines, const CStringArray& arrMasks) {
  CStringArray masks;
  for (const CString& m : arrMasks) {
    if (!m.IsEmpty()) masks.push_back(m);
  }
  std::sort(masks.begin(), masks.end(), [](const CString& a, const CString& b) { return a.GetLength() > b.GetLength(); });
  for (CString& line : arrLines) {
    for (const CString& m : masks) line.Replace(m, u"########");
  }
}

void WipeLines(CStringArray& arrLines) {
  for (CString& s : arrLines) s.Wipe();
  arrLines.clear();
}

// The items of a list the agent returned, at most nMaxLines of them and
// nMaxBytes of text; a last line tells what was left out.
void CopyBounded(const CAgentMessage& message, int nId, CStringArray& arrLines, size_t nMaxLines, size_t nMaxBytes) {
  WipeLines(arrLines);
  const CWideTextTable& table = message.GetStringTable(nId);
  const size_t nCount = table.GetCount();
  size_t nBytes = 0, i = 0;
  arrLines.reserve(std::min(nCount, nMaxLines) + 1);
  for (; i < nCount && i < nMaxLines; ++i) {
    const size_t n = table.GetAt(i).GetLength() * sizeof(char16_t);
    if (nBytes + n > nMaxBytes) break;
    nBytes += n;
    arrLines.push_back(table.GetAt(i).ToString());
  }
  if (i < nCount) {
    size_t nLeftBytes = 0;
    for (size_t k = i; k < nCount; ++k) nLeftBytes += table.GetAt(k).GetLength() * sizeof(char16_t);
    arrLines.push_back(FormatText(u"(the agent returned %u more lines, %u bytes, that were left out)",
                                  static_cast<unsigned>(nCount - i), static_cast<unsigned>(nLeftBytes)));
  }
}

// The lines of a site's script file that may be read; none (and no message)
// when it may not. Lines read before a failure count.
void AppendScriptFile(const CString& strPath, CStringArray& arrLines) {
  if (strPath.IsEmpty() || !IsReadableFile(strPath)) return;
  CTextFile file(strPath);
  CStringArray astrLines;
  file.ReadLines(astrLines);
  arrLines.insert(arrLines.end(), astrLines.begin(), astrLines.end());
}

// The (seconds, milliseconds) of the last session made: every session gets a
// later pair, so that two sessions never share file names on an agent.
std::mutex g_nameLock;
std::uint64_t g_lastNameMs = 0;

std::uint64_t NextNameTime() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::lock_guard<std::mutex> l(g_nameLock);
  std::uint64_t t = static_cast<std::uint64_t>(now);
  if (t <= g_lastNameMs) t = g_lastNameMs + 1;
  g_lastNameMs = t;
  return t;
}

// The agent type each agent (address and port) reported last, for request
// 16 made while the platform request is answered. Types are no secret.
class CAgentTypes {
 public:
  static CAgentTypes& Get() {
    static CAgentTypes* p = new CAgentTypes();
    return *p;
  }
  DWORD Last(DWORD dwAddress, int nPort) {
    std::lock_guard<std::mutex> l(m_lock);
    const auto it = m_types.find(Key(dwAddress, nPort));
    return it == m_types.end() ? 0 : it->second;
  }
  void Note(DWORD dwAddress, int nPort, DWORD dwType) {
    std::lock_guard<std::mutex> l(m_lock);
    if (m_types.size() >= kMaxAgents) m_types.clear();
    m_types[Key(dwAddress, nPort)] = dwType;
  }

 private:
  static constexpr size_t kMaxAgents = 4096;
  static std::uint64_t Key(DWORD dwAddress, int nPort) {
    return static_cast<std::uint64_t>(dwAddress) << 16 | static_cast<std::uint16_t>(nPort);
  }
  std::mutex m_lock;
  std::unordered_map<std::uint64_t, DWORD> m_types;
};

DWORD LastAgentType(DWORD dwAddress, int nPort) { return CAgentTypes::Get().Last(dwAddress, nPort); }
void NoteAgentType(DWORD dwAddress, int nPort, DWORD dwType) { CAgentTypes::Get().Note(dwAddress, nPort, dwType); }

struct CPlatformScripts {
  DWORD dwType;
  int nIndex;
  const char16_t* pszDefault;
};
const CPlatformScripts kPlatforms[] = {
    {0x10, 0, u"Scripts/Common_AS400.txt"}, {0x20, 1, u"Scripts/Common_MVS.txt"},
    {0x04, 2, u"Scripts/Common_UNIX.txt"},  {0x08, 3, u"Scripts/Common_VMS.txt"},
    {0x02, 4, u"Scripts/Common_WINDOWS.txt"},
};

}  // namespace

// The sessions in progress, for AbortAll.
struct CSessionRegistry {
  std::mutex lock;
  std::set<CAgentSession*> sessions;
  static CSessionRegistry& Get() {
    static CSessionRegistry* registry = new CSessionRegistry();
    return *registry;
  }
};

CAgentSession::CAgentSession(const CRetryEntry& target) : m_target(target) {
  const std::uint64_t t = NextNameTime();
  CString strPrefix;
  strPrefix.Format(u"CredFlow-%08X-%04X-", static_cast<DWORD>(t / 1000), static_cast<DWORD>(t % 1000));
  for (int i = 0; i < 6; ++i) m_astrFiles[i] = strPrefix + kFileSuffixes[i];
  CSessionRegistry& r = CSessionRegistry::Get();
  std::lock_guard<std::mutex> l(r.lock);
  r.sessions.insert(this);
}

CAgentSession::~CAgentSession() {
  {
    CSessionRegistry& r = CSessionRegistry::Get();
    std::lock_guard<std::mutex> l(r.lock);
    r.sessions.erase(this);
  }
  CloseSocket();
  m_strSending.Wipe();
  m_strReceiving.Wipe();
  WipeLines(m_astrScript);
}

void CAgentSession::AbortAll() {
  CSessionRegistry& r = CSessionRegistry::Get();
  std::lock_guard<std::mutex> l(r.lock);
  for (CAgentSession* p : r.sessions) {
    p->m_bAborted = TRUE;
    if (p->m_pSocket) p->m_pSocket->Abort();
  }
}

void CAgentSession::CloseSocket() {
  std::unique_ptr<CAgentSocket> pSocket;
  {
    CSessionRegistry& r = CSessionRegistry::Get();
    std::lock_guard<std::mutex> l(r.lock);
    pSocket = std::move(m_pSocket);
  }
  if (pSocket) pSocket->Close();
}

BOOL CAgentSession::Distribute(CLogFile& log, BOOL bTestMode, const CStringArray& astrMasks, CString& strError) {
  const CString strLabel = m_target.m_strLabel + u"> ";
  m_bFailedBeforeSession = FALSE;
  const BOOL bOk = Steps(log, bTestMode, astrMasks, strLabel);
  CloseSocket();
  if (!bOk) {
    log.SetVerbose(TRUE);
    strError = m_strError;
    return FALSE;
  }
  log.WriteDetail(u"%s", CString(u"Agent: ") + strLabel + u"Disconnected");
  strError.Empty();
  return TRUE;
}

DWORD CAgentSession::ReplyLimit() {
  return LimitMilliseconds(CControllerSettings::kAgentReplyTimeout, kDefaultReplySeconds);
}

DWORD CAgentSession::HandshakeLimit() const {
  DWORD dwLimit = ReplyLimit();
  if (m_bConnectLimit) {
    const auto left = m_connectEnd - std::chrono::steady_clock::now();
    const long long nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    dwLimit = std::min<DWORD>(dwLimit, nLeft > 0 ? static_cast<DWORD>(nLeft) + 1 : 1);
  }
  return dwLimit;
}

BOOL CAgentSession::RequiresBinding() const {
  const CString strAgents = CControllerSettings::ReadString(CControllerSettings::kAgentsRequiringBinding, u"");
  CString strTrimmed = strAgents;
  strTrimmed.Trim();
  if (strTrimmed.IsEmpty()) return FALSE;
  return CAllowedClients(strAgents).IsAllowed(m_dwPeerAddress);
}

BOOL CAgentSession::Probe(CString& strError, CLogFile* pLog) {
  const CString strLabel = m_target.m_strLabel + u"> ";
  BOOL bOk = Connect(m_target.m_strAddress, m_target.m_nPort);
  if (bOk) {
    if (pLog) pLog->WriteDetail(u"Agent: %sConnected to %s:%u", strLabel, m_target.m_strAddress, m_target.m_nPort);
    m_pSocket->SetTimeout(ReplyLimit());
    bOk = Authenticate(*m_pSocket);
    if (bOk && pLog) {
      pLog->WriteDetail(u"Agent: %sConnection secured with MKAP", strLabel);
      pLog->WriteDetail(u"Agent: %sKey %u matched; %s", strLabel, m_nKeySlot,
                        m_bBound ? u"the session is bound to this handshake"
                                 : u"the session is not bound (the agent does not announce binding)");
    }
    bOk = bOk && GetPlatform();
    if (bOk && pLog) pLog->WriteDetail(u"Agent: %sPlatform is %s", strLabel, m_strPlatform);
  }
  CloseSocket();
  strError = bOk ? CString() : m_strError;
  return bOk;
}

BOOL CAgentSession::Steps(CLogFile& log, BOOL bTestMode, const CStringArray& astrMasks, const CString& strLabel) {
  if (!Connect(m_target.m_strAddress, m_target.m_nPort)) {
    m_bFailedBeforeSession = TRUE;
    return FALSE;
  }
  log.WriteDetail(u"Agent: %sConnected to %s:%u", strLabel, m_target.m_strAddress, m_target.m_nPort);
  m_pSocket->SetTimeout(ReplyLimit());
  // Request 16 is put together for the platform this agent reported last
  // while the agent answers the challenge, and sealed while it answers
  // request 22; another platform gets it made afresh.
  m_dwExpectedType = LastAgentType(m_dwPeerAddress, m_target.m_nPort);
  if (!Authenticate(*m_pSocket)) {
    m_bFailedBeforeSession = TRUE;
    return FALSE;
  }
  log.WriteDetail(u"Agent: %sConnection secured with MKAP", strLabel);
  log.WriteDetail(u"Agent: %sKey %u matched; %s", strLabel, m_nKeySlot,
                  m_bBound ? u"the session is bound to this handshake"
                           : u"the session is not bound (the agent does not announce binding)");
  if (!GetPlatform([&] {
        if (m_pScriptRequest) m_pScriptRequest->m_message.Seal(*m_pSocket);
      })) {
    return FALSE;
  }
  NoteAgentType(m_dwPeerAddress, m_target.m_nPort, m_dwAgentType);
  log.WriteDetail(u"Agent: %sPlatform is %s", strLabel, m_strPlatform);
  auto logWarnings = [&] {
    for (const CString& w : m_astrWarnings) log.Write(u"Warn ..: Agent: %s%s", strLabel, w);
    m_astrWarnings.clear();
  };
  const BOOL bSent = SendScript();
  logWarnings();
  if (!bSent) return FALSE;
  // From now on only the masked copy is kept.
  MaskForLog(m_astrScript, astrMasks);

  if (bTestMode) {
    log.Write(u"Agent: %sTesting, password not updated", strLabel);
    return TRUE;
  }
  const BOOL bRan = ExecuteScript();
  logWarnings();
  if (!bRan) return FALSE;
  if (CControllerSettings::IsOn(SETTING_VERBOSE)) log.Write(u"Agent: %sMain Script executed", strLabel);
  const CString strAgent = CString(u"Agent: ") + strLabel;
  CStringArray astrShown;
  auto dumpResult = [&](const char16_t* pszTitle, const CStringArray& arrLines) {
    astrShown = arrLines;
    MaskForLog(astrShown, astrMasks);
    log.DumpResult(u"Processing", strAgent + pszTitle, astrShown);
    WipeLines(astrShown);
  };
  if (m_dwAgentType == 0x02) {
    log.DumpScript(u"Processing", strAgent + u"DOS Script", m_astrBatch);
    dumpResult(u"DOS Errors", m_astrDosErrors);
    dumpResult(u"DOS Output", m_astrDosOutput);
  }
  log.DumpScript(u"Processing", strAgent + u"Script", m_astrScript);
  dumpResult(u"Errors", m_astrScriptErrors);
  dumpResult(u"Output", m_astrScriptOutput);
  return TRUE;
}

BOOL CAgentSession::Connect(const CString& strAddress, int nPort) {
  const CNarrowText address = ToNarrowShort(strAddress);
  if (nPort < 1 || nPort > 65535) {
    // Cut to 16 bits, the port would name another service.
    m_strError.Format(u"Error establishing connection with %s:%u - %s", strAddress, nPort,
                      SocketText(WSAEADDRNOTAVAIL));
    return FALSE;
  }
  IN_ADDR in{};
  int nError = 0;
  if (!ResolveIPv4(address.Get(), in.S_un.S_addr, nError)) {
    m_strError.Format(u"Error getting host information for %s - %s", strAddress, SocketText(nError));
    return FALSE;
  }
  m_dwPeerAddress = ntohl(in.S_un.S_addr);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (!s.IsValid()) {
    m_strError.Format(u"Error creating socket - %s", SocketText(WSAGetLastError()));
    return FALSE;
  }
  {
    CSessionRegistry& r = CSessionRegistry::Get();
    std::lock_guard<std::mutex> l(r.lock);
    m_pSocket = std::make_unique<CAgentSocket>(std::move(s));
    if (m_bAborted) m_pSocket->Abort();
  }
  // The connect limit holds for the connection and the handshake together.
  const DWORD dwConnectMs = LimitMilliseconds(CControllerSettings::kAgentConnectTimeout, kDefaultConnectSeconds);
  m_bConnectLimit = true;
  m_connectEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwConnectMs);
  m_pSocket->SetTimeout(dwConnectMs);
  SOCKADDR_IN peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr = in;
  peer.sin_port = htons(static_cast<WORD>(nPort));
  if (m_pSocket->Connect(peer) != 0) {
    const int nCode = WSAGetLastError();
    m_strError.Format(u"Error establishing connection with %s:%u - %s", strAddress, nPort, SocketText(nCode));
    CloseSocket();
    return FALSE;
  }
  return TRUE;
}

CString CAgentSession::ExchangeError(const CAgentMessage& message, const CString& strExchange) const {
  if (!strExchange.IsEmpty()) return strExchange;
  if (m_pSocket && m_pSocket->IsAborted()) return u"The session was ended by the controller's stop";
  const int nCode = WSAGetLastError();
  if (nCode == WSAETIMEDOUT) return SocketText(WSAETIMEDOUT);
  const CStringArray& faults = message.GetFaults();
  if (!faults.empty()) {
    if (message.GetEncryption() == ENCRYPT_SESSION && m_bBound) {
      return FormatText(u"the agent's reply does not decipher under this session's keys: a reply recorded from "
                        u"another session, or a damaged one (%s)",
                        faults.front());
    }
    return FormatText(u"the agent's reply was refused (%s); the main log shows the message", faults.front());
  }
  return u"the agent closed the connection before its reply was whole";
}

BOOL CAgentSession::CheckStepReply(const CAgentMessage& message, DWORD dwOp, CString& strReason) {
  const BYTE* pHeader = message.GetBuffer();
  const DWORD dwReplyOp = static_cast<DWORD>(pHeader[12]) | static_cast<DWORD>(pHeader[13]) << 8 |
                          static_cast<DWORD>(pHeader[14]) << 16 | static_cast<DWORD>(pHeader[15]) << 24;
  if (m_bBound && dwReplyOp != dwOp) {
    strReason.Format(u"the reply carries op code %u, not %u: a reply recorded from another request", dwReplyOp, dwOp);
    return FALSE;
  }
  const CString strFile = message.GetString(STRING_SCRIPT_FILE_INPUT);
  if (!strFile.IsEmpty() && !(strFile == m_astrFiles[4])) {
    strReason.Format(u"the reply names the script file %s, not this session's %s: a reply recorded from another "
                     u"session",
                     strFile, m_astrFiles[4]);
    return FALSE;
  }
  const CString strAgentError = message.GetString(STRING_ERROR);
  if (message.GetNumber(NUMBER_STATUS) == 0) {
    strReason = strAgentError.IsEmpty() ? CString(u"the agent answered Status 0 and gave no reason") : strAgentError;
    return FALSE;
  }
  if (!strAgentError.IsEmpty()) {
    // This project's agent, the one that binds, says something there only
    // when it refused; another agent may report a warning on a run it made.
    if (m_bBound) {
      strReason = strAgentError;
      return FALSE;
    }
    m_astrWarnings.push_back(FormatText(u"the agent reported \"%s\" with Status %u; taken as done",
                                        strAgentError, message.GetNumber(NUMBER_STATUS)));
  }
  return TRUE;
}

BOOL CAgentSession::HandshakeExchange(CAgentMessage& message, CAgentSocket& socket,
                                      const std::function<void()>& meanwhile) {
  CWideText error;
  socket.SetDeadline(HandshakeLimit());
  BOOL bOk = message.Send(socket, error);
  if (bOk) {
    meanwhile();
    bOk = message.Receive(socket, error);
  }
  if (!bOk) {
    m_strError = CString(u"Access denied: ") + ExchangeError(message, error.ToString());
    socket.ClearDeadline();
    return FALSE;
  }
  socket.ClearDeadline();
  if (message.GetNumber(NUMBER_STATUS) == 0) {
    m_strError.Format(u"Access denied: %s", message.GetString(STRING_ERROR));
    return FALSE;
  }
  return TRUE;
}

BOOL CAgentSession::Authenticate(CAgentSocket& socket) {
  CAgentMessage message;
  message.SetEncryption(ENCRYPT_BLOWFISH);
  std::vector<BYTE> keyBlock(kControllerKeyBlockBytes), challenge(kControllerChallengeBytes);
  if (!FillSystemRandom(keyBlock.data(), keyBlock.size()) || !FillSystemRandom(challenge.data(), challenge.size())) {
    m_strError = u"Access denied: no random source for the challenge";
    return FALSE;
  }
  message.Reset(OP_AUTH_CHALLENGE);
  message.SetPaddingFiller(kBindingMark, sizeof kBindingMark);
  message.AddBytes(ARRAY_CHALLENGE, challenge.data(), challenge.size());
  message.AddBytes(ARRAY_KEY, keyBlock.data(), keyBlock.size());
  // While the agent enciphers the challenge, this side reads its keys and
  // works out the response each of them gives.
  CKeyTexts keys;
  std::vector<UINT> slots;
  CHandshakeLabels labels;
  std::vector<std::vector<BYTE>> expected;
  // Each key's two ciphers: of the agent label (the response expected to
  // this side's challenge) and of the controller label (this side's
  // response to the agent's, once its challenge is in). Made side by side,
  // wiped when they have served or when the handshake ends.
  std::optional<CChallengeCiphers> ciphers;
  auto wipeExpected = [&] {
    for (std::vector<BYTE>& e : expected) WipeBytes(e);
    expected.clear();
    WipeBytes(keyBlock);
    WipeBytes(challenge);
  };
  auto prepare = [&] {
    CSecurityKeyStore().GetKeys(CSecurityKeyStore::kControllerKeySet, keys, &slots);
    labels = ReadHandshakeLabels();
    std::vector<CChallengeCiphers::CKeyText> texts;
    for (const CString& key : keys) {
      texts.push_back({labels.strAgent, key});
      texts.push_back({labels.strController, key});
    }
    ciphers.emplace(texts);
    for (size_t i = 0; i < keys.size(); ++i) {
      expected.push_back(ciphers->Encipher(2 * i, challenge));
      ciphers->Wipe(2 * i);
    }
    if (m_dwExpectedType != 0) PrepareScriptRequest(m_dwExpectedType);
  };
  if (!HandshakeExchange(message, socket, prepare)) {
    wipeExpected();
    return FALSE;
  }
  const BOOL bAnnounced = message.PaddingStartsWith(kBindingMark, sizeof kBindingMark);
  if (!bAnnounced && RequiresBinding()) {
    wipeExpected();
    m_strError.Format(u"Access denied: the agent did not announce session binding, which %s requires for it (an "
                      u"agent of the product family does not know it; or a device on the way removed it)",
                      CControllerSettings::kAgentsRequiringBinding);
    return FALSE;
  }
  std::vector<BYTE> responses = message.GetBytes(ARRAY_RESPONSE);
  // Only the blocks wholly present count, whatever "Count 1" claims.
  const size_t nResponses = std::min<size_t>(message.GetNumber(NUMBER_COUNT_1), responses.size() / kResponseBytes);

  if (keys.empty()) {
    wipeExpected();
    m_strError = u"Access denied: no security keys defined";
    return FALSE;
  }
  size_t a = 0, b = 0;
  for (size_t i = 0; i < keys.size() && a == 0; ++i) {
    const std::vector<BYTE>& mine = expected[i];
    for (size_t j = 0; j < nResponses; ++j) {
      if (std::equal(mine.begin(), mine.end(), responses.begin() + static_cast<std::ptrdiff_t>(j * kResponseBytes))) {
        a = i + 1;
        b = j + 1;
        break;
      }
    }
  }
  for (std::vector<BYTE>& e : expected) WipeBytes(e);
  expected.clear();
  if (a == 0) {
    wipeExpected();
    m_strError = u"Access denied: security key mismatch";
    return FALSE;
  }
  std::vector<BYTE> agentChallenge = message.GetBytes(ARRAY_CHALLENGE);
  if (agentChallenge.size() > kMaxAgentChallengeBytes) {
    wipeExpected();
    m_strError.Format(u"Access denied: the agent's challenge of %u bytes is longer than %u", agentChallenge.size(),
                      kMaxAgentChallengeBytes);
    return FALSE;
  }
  std::vector<BYTE> block;
  block.reserve(keys.size() * agentChallenge.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    std::vector<BYTE> r = ciphers->Encipher(2 * i + 1, agentChallenge);
    ciphers->Wipe(2 * i + 1);
    block.insert(block.end(), r.begin(), r.end());
    WipeBytes(r);
  }
  ciphers.reset();
  // No session text exists yet: the response goes out in mode 2 whatever
  // mode the agent answered in.
  message.Reset(OP_AUTH_RESPONSE);
  message.SetEncryption(ENCRYPT_BLOWFISH);
  message.AddBytes(ARRAY_RESPONSE, block.data(), block.size());
  message.AddNumber(NUMBER_COUNT_1, static_cast<DWORD>(keys.size()));
  message.AddNumber(NUMBER_COUNT_2, static_cast<DWORD>(b));
  WipeBytes(block);
  const CFingerprintSalts salts = ReadFingerprintSalts();
  auto sessionText = [&](const CString& strLabel, size_t nKey) {
    return bAnnounced ? MakeBoundSessionText(salts, strLabel, keys[nKey - 1], challenge, agentChallenge, keyBlock)
                      : MakeSessionText(salts, strLabel, keys[nKey - 1]);
  };
  // While the agent checks the responses: the session texts, taking the
  // agent's key to be the one matched here (it is whenever both hold each
  // key once), and the schedules of the session's next messages.
  CString strSending, strReceiving;
  auto prepareSession = [&] {
    strSending = sessionText(labels.strController, a);
    strReceiving = sessionText(labels.strAgent, a);
    const CAgentMessage::CExpected aNext[] = {
        {true, OP_GET_PLATFORM}, {false, OP_GET_PLATFORM}, {true, OP_SEND_SCRIPT}, {false, OP_SEND_SCRIPT}};
    CAgentMessage::PrepareSessionSchedules(socket, strSending, strReceiving, aNext, std::size(aNext));
  };
  auto wipeTexts = [&] {
    strSending.Wipe();
    strReceiving.Wipe();
    socket.DropSchedules();
  };
  if (!HandshakeExchange(message, socket, prepareSession)) {
    wipeExpected();
    wipeTexts();
    return FALSE;
  }
  const DWORD c = message.GetNumber(NUMBER_COUNT_2);
  if (c < 1 || c > keys.size()) {
    // Without session texts every later message would travel under a key
    // made from its own plain header: no session at all.
    wipeExpected();
    wipeTexts();
    socket.ClearSessionTexts();
    m_strError = u"Access denied: no session key agreed";
    return FALSE;
  }
  m_bBound = bAnnounced;
  m_nKeySlot = slots[a - 1];
  m_strSending = strSending;
  if (c == a) {
    m_strReceiving = strReceiving;
  } else {
    m_strReceiving = sessionText(labels.strAgent, c);
  }
  strSending.Wipe();
  strReceiving.Wipe();
  wipeExpected();
  WipeBytes(agentChallenge);
  // Schedules made from another receiving text are wiped here.
  socket.SetSessionTexts(m_strSending, m_strReceiving);
  return TRUE;
}

BOOL CAgentSession::Exchange(CAgentMessage& message, CString& strError, const std::function<void()>& meanwhile) {
  // The reply limit holds from the request's first byte to the reply's last.
  m_pSocket->SetDeadline(ReplyLimit());
  CWideText error;
  BOOL bOk = message.Send(*m_pSocket, error);
  if (bOk) {
    if (meanwhile) meanwhile();
    bOk = message.Receive(*m_pSocket, error);
  }
  const CString strExchange = error.ToString();
  m_pSocket->ClearDeadline();
  if (!bOk) {
    strError = ExchangeError(message, strExchange);
    return FALSE;
  }
  const int nMode = message.GetEncryption();
  if (nMode != ENCRYPT_SESSION) {
    if (!CControllerSettings::ReadDWORD(CControllerSettings::kAgentAllowPlainReplies, 0)) {
      strError.Format(u"Reply in encryption mode %d refused: the session requires mode 3", nMode);
      return FALSE;
    }
    GetMainLog().Write(u"Warn ..: Agent %s replied in encryption mode %d; taken as %s is 1", m_target.m_strAddress,
                       nMode, CControllerSettings::kAgentAllowPlainReplies);
  }
  return TRUE;
}

BOOL CAgentSession::GetPlatform(const std::function<void()>& meanwhile) {
  CAgentRequest request;
  request.m_message.Reset(OP_GET_PLATFORM);
  request.m_message.SetEncryption(ENCRYPT_SESSION);
  CString strError;
  if (!Exchange(request.m_message, strError, meanwhile)) {
    m_strError = strError;
    return FALSE;
  }
  const DWORD dwType = request.m_message.GetNumber(NUMBER_TYPE);
  m_dwAgentType = dwType & AGENT_TYPE_MASK;
  m_dwOsFlags = dwType & AGENT_SYSTEM_MASK;
  if (m_dwAgentType == 0) {
    m_strError.Format(u"Invalid agent type %u", m_dwAgentType);
    return FALSE;
  }
  if (m_dwOsFlags != 0) {
    m_strPlatform.Format(u"%s (%s)", AgentTypeName(m_dwAgentType), SystemTypeName(m_dwOsFlags));
  } else {
    m_strPlatform = AgentTypeName(m_dwAgentType);
  }
  return TRUE;
}

BOOL CAgentSession::BuildBatch() {
  CString strCommand;
  strCommand.Format(u"%s %s %s 1> %s 2> %s", u"TarvoxPerl", u"", m_astrFiles[4], m_astrFiles[5], m_astrFiles[3]);
  m_astrBatch = {u"ECHO OFF",
                 u"ECHO #",
                 CString(u"ECHO DOS Command file to run the PERL script ") + m_astrFiles[4],
                 u"ECHO #",
                 u"ECHO Current Directory",
                 u"ECHO +++++++++++++++++",
                 u"CD",
                 u"ECHO #",
                 u"SET PERL5LIB=",
                 u"ECHO #",
                 u"ECHO PERL Version",
                 u"ECHO ++++++++++++",
                 CString(u"TarvoxPerl") + u" -v",
                 u"ECHO #",
                 u"ECHO PERL Command",
                 u"ECHO ++++++++++++",
                 CString(u"ECHO \"") + strCommand + u"\"",
                 strCommand,
                 u"ECHO #",
                 u"ECHO Finished"};
  return TRUE;
}

void CAgentSession::PrepareScriptRequest(DWORD dwAgentType) {
  WipeLines(m_astrScript);
  for (const CPlatformScripts& p : kPlatforms) {
    if (p.dwType != dwAgentType) continue;
    CString strCommon = CControllerSettings::ReadString(FormatText(CControllerSettings::kCommonFormat, p.nIndex), u"");
    if (strCommon.IsEmpty()) strCommon = GetAppPaths().GetModuleDirectory() + p.pszDefault;
    AppendScriptFile(strCommon, m_astrScript);
    AppendScriptFile(CControllerSettings::ReadString(FormatText(CControllerSettings::kCustomFormat, p.nIndex), u""),
                     m_astrScript);
  }
  m_astrScript.insert(m_astrScript.end(), m_target.m_astrScript.begin(), m_target.m_astrScript.end());
  m_astrBatch.clear();
  if (dwAgentType == 0x02) BuildBatch();
  m_pScriptRequest = std::make_unique<CAgentRequest>();
  m_dwScriptType = dwAgentType;
  CAgentMessage& m = m_pScriptRequest->m_message;
  m.Reset(OP_SEND_SCRIPT);
  m.AddNumber(NUMBER_REPLY_TO_SENDER, 1);
  m.SetEncryption(ENCRYPT_SESSION);
  for (int i = 0; i < 6; ++i) m.AddString(static_cast<DWORD>(STRING_DOS_FILE_ERRORS + i), m_astrFiles[i]);
  m.AddStringList(LIST_SCRIPT_INPUT, m_astrScript);
  m.AddStringList(LIST_DOS_INPUT, m_astrBatch);
}

BOOL CAgentSession::SendScript() {
  if (!m_pScriptRequest || m_dwScriptType != m_dwAgentType) PrepareScriptRequest(m_dwAgentType);
  // The request goes with the session; its buffer is wiped with it.
  const std::unique_ptr<CAgentRequest> pRequest = std::move(m_pScriptRequest);
  CAgentMessage& m = pRequest->m_message;
  CString strError;
  if (!Exchange(m, strError) || !CheckStepReply(m, OP_SEND_SCRIPT, strError)) {
    m_strError.Format(u"Error sending script - %s", strError);
    return FALSE;
  }
  return TRUE;
}

BOOL CAgentSession::ExecuteScript() {
  CAgentRequest request;
  CAgentMessage& m = request.m_message;
  m.Reset(OP_EXECUTE_SCRIPT);
  m.SetEncryption(ENCRYPT_SESSION);
  for (int i = 0; i < 6; ++i) m.AddString(static_cast<DWORD>(STRING_DOS_FILE_ERRORS + i), m_astrFiles[i]);
  m.AddStringList(LIST_SCRIPT_INPUT, m_target.m_astrScript);
  CString strError;
  if (!Exchange(m, strError)) {
    m_strError.Format(u"Error executing script - %s", strError);
    return FALSE;
  }
  const BOOL bDone = CheckStepReply(m, OP_EXECUTE_SCRIPT, strError);
  // A failed run's error lines tell why; a replayed reply's lines are not
  // this session's and stay out.
  if (bDone || m.GetNumber(NUMBER_STATUS) == 0) {
    CopyBounded(m, LIST_SCRIPT_ERRORS, m_astrScriptErrors, kMaxAgentLines, kMaxAgentBytes);
  }
  if (!bDone) {
    m_strError.Format(u"Error executing script - %s", strError);
    return FALSE;
  }
  CopyBounded(m, LIST_DOS_ERRORS, m_astrDosErrors, kMaxAgentLines, kMaxAgentBytes);
  CopyBounded(m, LIST_DOS_OUTPUT, m_astrDosOutput, kMaxAgentLines, kMaxAgentBytes);
  CopyBounded(m, LIST_SCRIPT_OUTPUT, m_astrScriptOutput, kMaxAgentLines, kMaxAgentBytes);
  return TRUE;
}
