#include "tools/agent/AgentConnection.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>

#include "agent/AgentFields.h"
#include "agent/AgentMessage.h"
#include "agent/AgentSocket.h"
#include "agent/Handshake.h"
#include "log/LogFile.h"
#include "platform/CommandLine.h"
#include "platform/Module.h"
#include "platform/PrivateFile.h"
#include "platform/Process.h"
#include "platform/Random.h"
#include "platform/SocketError.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace {

constexpr size_t kMaxKeyFileBytes = 64 * 1024;
constexpr size_t kMaxKeys = CSecurityKeyStore::kSlots;
constexpr int kMaxNameBytes = 255;

DWORD ReadWord(const BYTE* p) {
  return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}

LPCTSTR RequestName(DWORD dwOp) {
  switch (dwOp) {
    case OP_AUTH_CHALLENGE:
      return u"handshake challenge";
    case OP_AUTH_RESPONSE:
      return u"handshake response";
    case OP_GET_PLATFORM:
      return u"platform";
    case OP_SEND_SCRIPT:
      return u"store script";
    case OP_EXECUTE_SCRIPT:
      return u"run script";
    default:
      return u"unknown";
  }
}

void WipeString(std::string& s) {
  SecureZero(s.data(), s.size());
  s.clear();
}

void WipeLines(CStringArray& lines) {
  for (CString& s : lines) s.Wipe();
  lines.clear();
}

// The IPv4 address of "a.b.c.d:port", host byte order; 0 when it is none.
DWORD AddressOfPeer(const CString& strPeer) {
  std::string text = ToUtf8(strPeer);
  const size_t colon = text.find(':');
  if (colon != std::string::npos) text.resize(colon);
  const DWORD dwNet = inet_addr(text.c_str());
  return dwNet == INADDR_NONE ? 0 : ntohl(dwNet);
}

std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

BOOL ReadKeyFile(const CString& strPath, CKeyTexts& keys, CString& strError) {
  for (CString& s : keys) s.Wipe();
  keys.clear();
  std::string bytes;
  const int n = ReadPrivateFile(strPath, kMaxKeyFileBytes, bytes, strError);
  if (n == 0) {
    strError = FormatText(u"the key file %s does not exist", strPath);
    return FALSE;
  }
  if (n < 0) return FALSE;
  size_t pos = 0;
  int nLine = 0;
  BOOL bOK = TRUE;
  while (pos < bytes.size() && bOK) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    std::string_view line = std::string_view(bytes).substr(pos, end - pos);
    pos = end + 1;
    ++nLine;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    CString strKey = FromUtf8(line);
    std::string ansi = ToAnsi(strKey);
    const bool bTooLong = ansi.size() > static_cast<size_t>(CSecurityKeyStore::kMaxKeyBytes);
    WipeString(ansi);
    if (bTooLong) {
      strError = FormatText(u"line %d of the key file %s holds a key longer than %d bytes", nLine, strPath,
                            CSecurityKeyStore::kMaxKeyBytes);
      bOK = FALSE;
    } else if (keys.size() == kMaxKeys) {
      strError = FormatText(u"the key file %s holds more than %u keys", strPath, unsigned(kMaxKeys));
      bOK = FALSE;
    } else {
      keys.push_back(strKey);
    }
    strKey.Wipe();
  }
  WipeString(bytes);
  if (bOK && keys.empty()) {
    strError = FormatText(u"the key file %s holds no key", strPath);
    bOK = FALSE;
  }
  if (!bOK) {
    for (CString& s : keys) s.Wipe();
    keys.clear();
  }
  return bOK;
}

bool IsPlainFileName(const CString& strName) {
  if (strName.IsEmpty() || strName == u"." || strName.FindOneOf(u"/\\:") >= 0 || strName.Find(u"..") >= 0)
    return false;
  for (char16_t c : strName.Str()) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return ToUtf8(strName).size() <= static_cast<size_t>(kMaxNameBytes);
}

bool CSpareFolders::Take(CFolderHandle& folder) {
  std::lock_guard<std::mutex> l(m_lock);
  if (m_folders.empty()) return false;
  folder = std::move(m_folders.back().folder);
  m_folders.pop_back();
  return true;
}

void CSpareFolders::Give(CFolderHandle&& folder, const CFolderHandle& parent) {
  if (folder.RemoveContents()) {
    std::lock_guard<std::mutex> l(m_lock);
    if (m_folders.size() < m_nMax) {
      m_folders.push_back(CEntry{std::move(folder), &parent});
      return;
    }
  }
  parent.RemoveSubfolder(folder.GetName());
  folder.Close();
}

void CSpareFolders::RemoveAll() {
  std::vector<CEntry> folders;
  {
    std::lock_guard<std::mutex> l(m_lock);
    folders.swap(m_folders);
  }
  for (CEntry& e : folders) {
    const CString strName = e.folder.GetName();
    e.folder.Close();
    e.pParent->RemoveSubfolder(strName);
  }
}

CAgentSetup::CAgentSetup() : pShared(std::make_shared<CAgentShared>()) {}

const CFolderHandle* CAgentShared::WorkFolder(const CString& strPath, CString& strError) {
  std::lock_guard<std::mutex> l(lock);
  if (!bOpened) {
    bOpened = true;
    if (!workFolder.OpenSecure(strPath, strOpenError)) workFolder.Close();
  }
  if (!workFolder.IsOpen()) {
    strError = strOpenError;
    return nullptr;
  }
  return &workFolder;
}

CAgentConnection::CAgentConnection(const CAgentSetup& setup, int nNumber, const CString& strPeer,
                                   CSpareFolders* pSpare)
    : m_setup(setup), m_pSpare(pSpare), m_nNumber(nNumber), m_strPeer(strPeer),
      m_dwPeerAddress(AddressOfPeer(strPeer)) {}

CAgentConnection::~CAgentConnection() {
  ForgetHandshake();
  RemoveFolder();
}

void CAgentConnection::ForgetHandshake() {
  for (CString& s : m_keys) s.Wipe();
  m_keys.clear();
  WipeBytes(m_challenge);
  WipeBytes(m_theirChallenge);
  WipeBytes(m_keyBlock);
  for (std::vector<BYTE>& e : m_expected) WipeBytes(e);
  m_expected.clear();
}

void CAgentConnection::Log(const CString& strText) {
  const CString strTime = CTime::GetCurrentTime().Format(u"%Y-%m-%d %H:%M:%S");
  // The connection's first line goes out with its first other line: the
  // first request is answered before either is written.
  if (!m_bConnectionLogged) {
    m_bConnectionLogged = true;
    GetMainLog().Write(u"%s [%d] %s", strTime, m_nNumber, FormatText(u"Connection from %s", m_strPeer));
  }
  GetMainLog().Write(u"%s [%d] %s", strTime, m_nNumber, strText);
}

int CAgentConnection::ReplyMode() const { return m_state == State::kSecured ? ENCRYPT_SESSION : ENCRYPT_BLOWFISH; }

bool CAgentConnection::SendReply(CAgentSocket& socket, CAgentMessage& reply, const CString& strLine) {
  CWideText error;
  const bool bSent = reply.Send(socket, error) != FALSE;
  if (!strLine.IsEmpty()) Log(strLine);
  if (!bSent) Log(u"The reply could not be sent; connection closed");
  return bSent;
}

bool CAgentConnection::Refuse(CAgentSocket& socket, DWORD dwOp, const CString& strReason, bool bKeep) {
  const CString strLine = FormatText(u"Request %u (%s) refused: %s", dwOp, RequestName(dwOp), strReason);
  CAgentMessage reply;
  reply.Reset(dwOp);
  reply.SetEncryption(ReplyMode());
  reply.AddNumber(NUMBER_STATUS, 0);
  reply.AddString(STRING_ERROR, strReason);
  if (dwOp == OP_EXECUTE_SCRIPT) reply.AddStringList(LIST_SCRIPT_ERRORS, CStringArray{strReason});
  return SendReply(socket, reply, strLine) && bKeep;
}

CString CAgentConnection::ReceiveFailure(const CAgentSocket& socket, const CAgentMessage& request) const {
  const CStringArray& faults = request.GetFaults();
  if (socket.IsAborted()) return u"Connection ended by the agent's stop";
  if (WSAGetLastError() == WSAETIMEDOUT) {
    if (m_state != State::kSecured)
      return FormatText(u"Handshake failed: %s did not finish the handshake within %u seconds of connecting; "
                        u"connection closed",
                        m_strPeer, m_setup.dwHandshakeTimeoutMs / 1000);
    return FormatText(u"No whole message from the controller within %u seconds; connection closed",
                      m_setup.dwIdleTimeoutMs / 1000);
  }
  if (!faults.empty() && faults.front().Find(u"Incomplete header") == 0) {
    return FormatText(u"%s%s sent part of a message header and then nothing for two seconds (%s); connection closed",
                      m_state != State::kSecured ? u"Handshake failed: " : u"", m_strPeer, faults.front());
  }
  if (!faults.empty() && faults.front().Find(u"Unlikely message size") == 0) {
    if (m_state != State::kSecured)
      return FormatText(u"Handshake failed: %s sent a message larger than the %u bytes taken before the handshake "
                        u"(%s); connection closed",
                        m_strPeer, unsigned(kMaxHandshakeMessageBytes), faults.front());
    return FormatText(u"%s; connection closed", faults.front());
  }
  if (!faults.empty()) {
    if (m_state == State::kSecured && request.GetEncryption() == ENCRYPT_SESSION)
      return FormatText(u"A message that does not decipher under this session's keys (replayed from another "
                        u"session, or damaged: %s) was dropped; connection closed",
                        faults.front());
    return FormatText(u"A malformed message (%s) was dropped; connection closed", faults.front());
  }
  if (m_state == State::kChallenged)
    return FormatText(u"Handshake failed: %s closed the connection after this agent's responses: none of them "
                      u"matched a key of the controller's (security key mismatch on the controller's side)",
                      m_strPeer);
  return u"Disconnected";
}

void CAgentConnection::Serve(CAgentSocket& socket) {
  socket.SetTimeout(m_setup.dwIdleTimeoutMs);
  const auto handshakeEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_setup.dwHandshakeTimeoutMs);
  for (;;) {
    CAgentMessage request;
    CWideText error;
    // A message must be whole within the idle limit; until the handshake
    // succeeded, also within the handshake limit of the accept, and small.
    DWORD dwLimit = m_setup.dwIdleTimeoutMs;
    if (m_state != State::kSecured) {
      request.SetMaxReceiveBytes(kMaxHandshakeMessageBytes);
      const long long nLeft =
          std::chrono::duration_cast<std::chrono::milliseconds>(handshakeEnd - std::chrono::steady_clock::now()).count();
      dwLimit = std::min<DWORD>(dwLimit, nLeft > 0 ? static_cast<DWORD>(nLeft) : 1);
    }
    socket.SetDeadline(dwLimit);
    const BOOL bReceived = request.Receive(socket, error);
    socket.ClearDeadline();
    if (!bReceived) {
      Log(ReceiveFailure(socket, request));
      break;
    }
    const DWORD dwOp = ReadWord(request.GetBuffer() + 12);
    if (!Handle(socket, request, dwOp)) {
      Log(u"Disconnected");
      break;
    }
  }
  // A challenge answered and no session: it counts against the address.
  if (m_bAnswered && m_state != State::kSecured) m_setup.pShared->rate.Failed(m_dwPeerAddress);
  socket.Close();
  ForgetHandshake();
  RemoveFolder();
}

void CAgentConnection::RemoveFolder() {
  if (m_folder.IsOpen()) {
    CString strError;
    const CFolderHandle* pWork = m_setup.pShared->WorkFolder(m_setup.strWorkDir, strError);
    if (m_pSpare && m_nRuns == 0 && pWork) {
      m_pSpare->Give(std::move(m_folder), *pWork);
    } else {
      const CString strName = m_folder.GetName();
      m_folder.Close();
      if (pWork) pWork->RemoveSubfolder(strName);
    }
  }
  m_folder.Close();
  m_strStoredInput.Empty();
  m_strStoredBatch.Empty();
}

bool CAgentConnection::Handle(CAgentSocket& socket, const CAgentMessage& request, DWORD dwOp) {
  switch (m_state) {
    case State::kFresh:
      if (dwOp == OP_AUTH_CHALLENGE) return HandleChallenge(socket, request);
      return Refuse(socket, dwOp, u"no handshake on this connection", false);
    case State::kChallenged:
      if (dwOp == OP_AUTH_RESPONSE) return HandleResponse(socket, request);
      return Refuse(socket, dwOp, u"the handshake was not completed", false);
    case State::kSecured:
      break;
  }
  if (request.GetEncryption() != ENCRYPT_SESSION) {
    return Refuse(socket, dwOp,
                  FormatText(u"a request in encryption mode %d after the handshake (mode 3 is required)",
                             request.GetEncryption()),
                  false);
  }
  switch (dwOp) {
    case OP_GET_PLATFORM:
      return HandlePlatform(socket);
    case OP_SEND_SCRIPT:
      return HandleStore(socket, request);
    case OP_EXECUTE_SCRIPT:
      return HandleRun(socket, request);
    case OP_AUTH_CHALLENGE:
    case OP_AUTH_RESPONSE:
      return Refuse(socket, dwOp, u"the handshake was already made on this connection", false);
    default:
      return Refuse(socket, dwOp, u"this agent does not carry out this request", true);
  }
}

bool CAgentConnection::HandleChallenge(CAgentSocket& socket, const CAgentMessage& request) {
  if (!m_setup.pShared->rate.Admit(m_dwPeerAddress, m_setup.dwFailedHandshakes)) {
    Log(FormatText(u"Handshake refused: %s left %u handshakes unfinished within the last minute", m_strPeer,
                   m_setup.dwFailedHandshakes));
    return Refuse(socket, OP_AUTH_CHALLENGE, u"too many unfinished handshakes from this address within a minute",
                  false);
  }
  const bool bAnnounced = request.PaddingStartsWith(kBindingMark, sizeof kBindingMark) != FALSE;
  if (!bAnnounced && m_setup.bRequireBinding) {
    Log(FormatText(u"Handshake refused: %s does not announce session binding, which this agent requires "
                   u"(\"binding allow\" serves a controller of the product family)",
                   m_strPeer));
    return Refuse(socket, OP_AUTH_CHALLENGE,
                  u"this agent requires session binding, which this controller did not announce", false);
  }
  std::vector<BYTE> theirs = request.GetBytes(ARRAY_CHALLENGE);
  if (theirs.empty() || theirs.size() > kMaxChallengeBytes || theirs.size() % 8 != 0) {
    const size_t n = theirs.size();
    WipeBytes(theirs);
    return Refuse(socket, OP_AUTH_CHALLENGE,
                  FormatText(u"a challenge of %u bytes (a multiple of 8 up to %u is required)", n,
                             unsigned(kMaxChallengeBytes)),
                  false);
  }
  CString strError;
  if (!ReadKeyFile(m_setup.strKeyFile, m_keys, strError)) {
    Log(FormatText(u"Handshake failed: the key file is refused: %s", strError));
    WipeBytes(theirs);
    return Refuse(socket, OP_AUTH_CHALLENGE,
                  u"the agent refuses its own key file (its log says why); it has no key to prove", false);
  }
  m_challenge.assign(kChallengeBytes, 0);
  if (!FillSystemRandom(m_challenge.data(), m_challenge.size())) {
    WipeBytes(theirs);
    ForgetHandshake();
    return Refuse(socket, OP_AUTH_CHALLENGE, u"the agent has no random source for its challenge", false);
  }
  // Both directions of the step at once: what each key makes of the
  // controller's challenge, and of this side's.
  std::vector<BYTE> block;
  block.reserve(m_keys.size() * theirs.size());
  {
    std::vector<CChallengeJob> jobs;
    for (const CString& key : m_keys) jobs.push_back({m_setup.labels.strAgent, key, theirs});
    for (const CString& key : m_keys) jobs.push_back({m_setup.labels.strController, key, m_challenge});
    std::vector<std::vector<BYTE>> results = EncipherChallenges(jobs);
    for (size_t i = 0; i < m_keys.size(); ++i) {
      block.insert(block.end(), results[i].begin(), results[i].end());
      WipeBytes(results[i]);
    }
    m_expected.assign(std::make_move_iterator(results.begin() + static_cast<std::ptrdiff_t>(m_keys.size())),
                      std::make_move_iterator(results.end()));
  }
  m_bBound = bAnnounced;
  m_theirChallenge = std::move(theirs);
  m_keyBlock = request.GetBytes(ARRAY_KEY);
  CAgentMessage reply;
  reply.Reset(OP_AUTH_CHALLENGE);
  reply.SetEncryption(ENCRYPT_BLOWFISH);
  if (m_bBound) reply.SetPaddingFiller(kBindingMark, sizeof kBindingMark);
  reply.AddNumber(NUMBER_STATUS, 1);
  reply.AddNumber(NUMBER_COUNT_1, static_cast<DWORD>(m_keys.size()));
  reply.AddBytes(ARRAY_RESPONSE, block.data(), block.size());
  reply.AddBytes(ARRAY_CHALLENGE, m_challenge.data(), m_challenge.size());
  WipeBytes(block);
  m_state = State::kChallenged;
  m_bAnswered = true;
  const bool bSent = SendReply(socket, reply,
                               FormatText(u"Request 24 (handshake challenge): answered with %u responses%s",
                                          unsigned(m_keys.size()),
                                          m_bBound ? u", the session bound to this handshake"
                                                   : u", the session not bound (binding allow)"));
  // While the controller checks the responses and makes its own: the
  // schedules of the session's first messages, taking both sides to agree
  // on the first key (they must when the key file holds one).
  if (bSent) PrepareSession(socket, 1, 1);
  return bSent;
}

bool CAgentConnection::HandleResponse(CAgentSocket& socket, const CAgentMessage& request) {
  std::vector<BYTE> responses = request.GetBytes(ARRAY_RESPONSE);
  const size_t L = m_challenge.size();
  // Only the blocks wholly present count, whatever "Count 1" claims.
  const size_t nResponses = std::min<size_t>(request.GetNumber(NUMBER_COUNT_1), responses.size() / L);
  size_t k = 0, c = 0;
  for (size_t i = 0; i < m_expected.size() && c == 0; ++i) {
    const std::vector<BYTE>& mine = m_expected[i];
    for (size_t j = 0; j < nResponses; ++j) {
      if (std::equal(mine.begin(), mine.end(), responses.begin() + static_cast<std::ptrdiff_t>(j * L))) {
        k = i + 1;
        c = j + 1;
        break;
      }
    }
  }
  WipeBytes(responses);
  const size_t nKeys = m_keys.size();
  if (c == 0) {
    ForgetHandshake();
    m_state = State::kFresh;
    Log(FormatText(u"Handshake failed: none of the %u responses of %s matches one of this agent's %u keys "
                   u"(security key mismatch)",
                   unsigned(nResponses), m_strPeer, unsigned(nKeys)));
    return Refuse(socket, OP_AUTH_RESPONSE, u"security key mismatch", false);
  }
  // The controller's choice of this agent's response: it names the key the
  // controller's sending text is made from.
  const DWORD b = request.GetNumber(NUMBER_COUNT_2);
  if (b < 1 || b > nKeys) {
    ForgetHandshake();
    m_state = State::kFresh;
    Log(FormatText(u"Handshake failed: %s named response %u, and this agent gave %u", m_strPeer, b, unsigned(nKeys)));
    return Refuse(socket, OP_AUTH_RESPONSE, u"no session key agreed", false);
  }
  CString strSending, strReceiving;
  SessionTexts(k, b, strSending, strReceiving);
  m_nKey = static_cast<UINT>(k - 1);
  ForgetHandshake();
  CAgentMessage reply;
  reply.Reset(OP_AUTH_RESPONSE);
  reply.SetEncryption(ENCRYPT_BLOWFISH);
  reply.AddNumber(NUMBER_STATUS, 1);
  reply.AddNumber(NUMBER_COUNT_2, static_cast<DWORD>(c));
  const bool bSent = SendReply(socket, reply);
  // The schedules made ahead from other texts are wiped here; when the
  // keys were not the first ones, they are made again from these.
  socket.SetSessionTexts(strSending, strReceiving);
  if (bSent && (k != 1 || b != 1)) PrepareSchedules(socket, strSending, strReceiving);
  strSending.Wipe();
  strReceiving.Wipe();
  if (!bSent) return false;
  m_state = State::kSecured;
  // Keys count from 0 in the key file's order, as the controller's slots
  // "Key 0" to "Key 9" do.
  Log(FormatText(u"Request 25 (handshake response): connection secured with key %u of the key file%s", m_nKey,
                 m_bBound ? u", bound to this handshake" : u""));
  return true;
}

void CAgentConnection::SessionTexts(size_t nSendKey, size_t nReceiveKey, CString& strSending,
                                    CString& strReceiving) const {
  if (m_bBound) {
    strSending = MakeBoundSessionText(m_setup.salts, m_setup.labels.strAgent, m_keys[nSendKey - 1], m_theirChallenge,
                                      m_challenge, m_keyBlock);
    strReceiving = MakeBoundSessionText(m_setup.salts, m_setup.labels.strController, m_keys[nReceiveKey - 1],
                                        m_theirChallenge, m_challenge, m_keyBlock);
  } else {
    strSending = MakeSessionText(m_setup.salts, m_setup.labels.strAgent, m_keys[nSendKey - 1]);
    strReceiving = MakeSessionText(m_setup.salts, m_setup.labels.strController, m_keys[nReceiveKey - 1]);
  }
}

void CAgentConnection::PrepareSession(CAgentSocket& socket, size_t nSendKey, size_t nReceiveKey) {
  if (m_keys.empty()) return;
  CString strSending, strReceiving;
  SessionTexts(nSendKey, nReceiveKey, strSending, strReceiving);
  PrepareSchedules(socket, strSending, strReceiving);
  strSending.Wipe();
  strReceiving.Wipe();
}

void CAgentConnection::PrepareSchedules(CAgentSocket& socket, const CString& strSending,
                                        const CString& strReceiving) {
  // The requests that follow a handshake, and their replies.
  const CAgentMessage::CExpected aNext[] = {
      {false, OP_GET_PLATFORM}, {true, OP_GET_PLATFORM}, {false, OP_SEND_SCRIPT}, {true, OP_SEND_SCRIPT}};
  CAgentMessage::PrepareSessionSchedules(socket, strSending, strReceiving, aNext, std::size(aNext));
}

bool CAgentConnection::HandlePlatform(CAgentSocket& socket) {
  CAgentMessage reply;
  reply.Reset(OP_GET_PLATFORM);
  reply.SetEncryption(ENCRYPT_SESSION);
  reply.AddNumber(NUMBER_STATUS, 1);
  reply.AddNumber(NUMBER_TYPE, m_setup.dwType);
  return SendReply(socket, reply, FormatText(u"Request 22 (platform): type 0x%08X", m_setup.dwType));
}

bool CAgentConnection::EnsureFolder(CString& strError) {
  if (m_folder.IsOpen()) return true;
  if (m_pSpare && m_pSpare->Take(m_folder)) return true;
  CString strReason;
  const CFolderHandle* pWork = m_setup.pShared->WorkFolder(m_setup.strWorkDir, strReason);
  if (!pWork || !pWork->CreateUniqueSubfolder(u"session-", m_folder, strReason)) {
    Log(FormatText(u"No working folder for the connection: %s", strReason));
    strError = FormatText(u"the agent cannot make a working folder in %s", m_setup.strWorkDir);
    m_folder.Close();
    return false;
  }
  return true;
}

bool CAgentConnection::HandleStore(CAgentSocket& socket, const CAgentMessage& request) {
  CString astrNames[6];
  for (int i = 0; i < 6; ++i) {
    astrNames[i] = request.GetString(STRING_DOS_FILE_ERRORS + i);
    if (!astrNames[i].IsEmpty() && !IsPlainFileName(astrNames[i]))
      return Refuse(socket, OP_SEND_SCRIPT, FormatText(u"file name %d is not a plain file name", 8 + i), true);
  }
  const CString& strErrors = astrNames[3];
  const CString& strInput = astrNames[4];
  const CString& strOutput = astrNames[5];
  if (strInput.IsEmpty() || strOutput.IsEmpty() || strErrors.IsEmpty())
    return Refuse(socket, OP_SEND_SCRIPT, u"the script's input, output and errors file names are required", true);
  if (strInput == strOutput || strInput == strErrors || strOutput == strErrors)
    return Refuse(socket, OP_SEND_SCRIPT, u"the script's input, output and errors files need three names", true);
  CStringArray astrBatch;
  request.GetStringList(LIST_DOS_INPUT, astrBatch);
  const CString& strBatch = astrNames[1];
  if (!astrBatch.empty() && (strBatch.IsEmpty() || strBatch == strInput || strBatch == strOutput || strBatch == strErrors))
    return Refuse(socket, OP_SEND_SCRIPT, u"the batch needs a file name of its own", true);
  std::uint64_t nTime = 0;
  if (!CFreshness::TimeOfName(strInput, nTime))
    return Refuse(socket, OP_SEND_SCRIPT,
                  FormatText(u"the script file name %s carries no controller time; this agent takes only requests "
                             u"that do",
                             strInput),
                  true);
  CString strError;
  if (!EnsureFolder(strError)) return Refuse(socket, OP_SEND_SCRIPT, strError, true);
  {
    CString strReason;
    const CFolderHandle* pWork = m_setup.pShared->WorkFolder(m_setup.strWorkDir, strReason);
    if (!pWork || !m_setup.pShared->freshness.Take(*pWork, m_dwPeerAddress, m_nKey, nTime, NowMs(),
                                                   m_setup.dwFreshnessWindowMs, strReason)) {
      Log(FormatText(u"Request 16 refused as a replay: %s", strReason));
      return Refuse(socket, OP_SEND_SCRIPT, strReason, true);
    }
  }
  // The lines in UTF-8, one block of its final size made at once: growing
  // would leave copies of the passwords behind.
  const CWideTextTable& lines = request.GetStringTable(LIST_SCRIPT_INPUT);
  const size_t nLines = lines.GetCount();
  size_t nRoom = 0;
  for (size_t i = 0; i < nLines; ++i) nRoom += 3 * lines.GetAt(i).GetLength() + 1;
  std::string text(nRoom, '\0');
  size_t nText = 0;
  for (size_t i = 0; i < nLines; ++i) {
    nText += WideToUtf8Buffer(lines.GetAt(i).View(), text.data() + nText, nRoom - nText);
    text[nText++] = '\n';
  }
  SecureZero(text.data() + nText, nRoom - nText);
  text.resize(nText);
  // Root and the system's accounts are refused before anything is stored.
  const CString strRefusal = m_setup.accounts.CheckScript(text);
  if (!strRefusal.IsEmpty()) {
    WipeString(text);
    return Refuse(socket, OP_SEND_SCRIPT, strRefusal, true);
  }
  // A script stored before on this connection goes first.
  if (!m_strStoredInput.IsEmpty()) m_folder.DeleteFile(m_strStoredInput);
  if (!m_strStoredBatch.IsEmpty()) m_folder.DeleteFile(m_strStoredBatch);
  m_strStoredInput.Empty();
  m_strStoredBatch.Empty();
  // The name is fresh; a file of that name left behind goes first.
  BOOL bWritten = m_folder.WriteNewFile(strInput, text.data(), text.size(), strError);
  if (!bWritten && m_folder.DeleteFile(strInput)) bWritten = m_folder.WriteNewFile(strInput, text.data(), text.size(), strError);
  WipeString(text);
  if (!bWritten) {
    Log(FormatText(u"Request 16: %s", strError));
    return Refuse(socket, OP_SEND_SCRIPT, u"the script could not be stored", true);
  }
  // A Windows agent's batch, which runs the script: in the ANSI code page
  // with CR LF line ends, as the command interpreter reads a batch file.
  if (!astrBatch.empty()) {
    std::string batch;
    for (const CString& line : astrBatch) {
      batch += ToAnsi(line);
      batch += "\r\n";
    }
    m_folder.DeleteFile(strBatch);
    if (!m_folder.WriteNewFile(strBatch, batch.data(), batch.size(), strError)) {
      m_folder.DeleteFile(strInput);
      Log(FormatText(u"Request 16: %s", strError));
      return Refuse(socket, OP_SEND_SCRIPT, u"the batch could not be stored", true);
    }
    m_strStoredBatch = strBatch;
  }
  m_strStoredInput = strInput;
  CAgentMessage reply;
  reply.Reset(OP_SEND_SCRIPT);
  reply.SetEncryption(ENCRYPT_SESSION);
  reply.AddNumber(NUMBER_STATUS, 1);
  // The name tells the controller which request this answers.
  reply.AddString(STRING_SCRIPT_FILE_INPUT, strInput);
  return SendReply(socket, reply,
                   m_strStoredBatch.IsEmpty()
                       ? FormatText(u"Request 16 (store script): %u script lines stored as %s", unsigned(nLines),
                                    strInput)
                       : FormatText(u"Request 16 (store script): %u script lines stored as %s, %u batch lines as %s",
                                    unsigned(nLines), strInput, unsigned(astrBatch.size()), strBatch));
}

bool CAgentConnection::HandleRun(CAgentSocket& socket, const CAgentMessage& request) {
  const CString strErrors = request.GetString(STRING_SCRIPT_FILE_ERRORS);
  const CString strInput = request.GetString(STRING_SCRIPT_FILE_INPUT);
  const CString strOutput = request.GetString(STRING_SCRIPT_FILE_OUTPUT);
  if (m_strStoredInput.IsEmpty() || !(strInput == m_strStoredInput))
    return Refuse(socket, OP_EXECUTE_SCRIPT,
                  u"no script was stored under this name on this connection (a replayed request, or one out of order)",
                  true);
  if (!IsPlainFileName(strOutput) || !IsPlainFileName(strErrors) || strOutput == strErrors ||
      strOutput == strInput || strErrors == strInput)
    return Refuse(socket, OP_EXECUTE_SCRIPT, u"the script's output and errors file names are not usable", true);
  // With a batch stored, the command interpreter runs the batch, which
  // runs the script: the batch's own output and errors go to the DOS files,
  // Perl's to the script's files as the batch says.
  const bool bBatch = !m_strStoredBatch.IsEmpty();
  const CString strDosOutput = request.GetString(STRING_DOS_FILE_OUTPUT);
  const CString strDosErrors = request.GetString(STRING_DOS_FILE_ERRORS);
  if (bBatch) {
    const CString astrOthers[] = {strInput, strOutput, strErrors, m_strStoredBatch};
    bool bUsable = request.GetString(STRING_DOS_FILE_INPUT) == m_strStoredBatch && IsPlainFileName(strDosOutput) &&
                   IsPlainFileName(strDosErrors) && !(strDosOutput == strDosErrors);
    for (const CString& s : astrOthers) bUsable = bUsable && !(s == strDosOutput) && !(s == strDosErrors);
    if (!bUsable)
      return Refuse(socket, OP_EXECUTE_SCRIPT, u"the batch's input, output and errors file names are not usable", true);
  }
  auto forgetScript = [&] {
    m_folder.DeleteFile(strInput);
    if (bBatch) m_folder.DeleteFile(m_strStoredBatch);
    m_strStoredInput.Empty();
    m_strStoredBatch.Empty();
  };
  // The output files are made new in the connection's folder, never
  // through a link, and handed to the child open: the script's own, or the
  // batch's, whose Perl opens the script's by the batch's redirections.
  const CString strChildOutput = bBatch ? strDosOutput : strOutput;
  const CString strChildErrors = bBatch ? strDosErrors : strErrors;
  m_folder.DeleteFile(strOutput);
  m_folder.DeleteFile(strErrors);
  if (bBatch) {
    m_folder.DeleteFile(strDosOutput);
    m_folder.DeleteFile(strDosErrors);
  }
  CString strError;
  const NativeHandle hOutput = m_folder.CreateNewFile(strChildOutput, strError);
  const NativeHandle hErrors = hOutput == kInvalidNativeHandle ? kInvalidNativeHandle
                                                                : m_folder.CreateNewFile(strChildErrors, strError);
  if (hErrors == kInvalidNativeHandle) {
    CloseNativeHandle(hOutput);
    m_folder.DeleteFile(strChildOutput);
    forgetScript();
    Log(FormatText(u"Request 15: %s", strError));
    return Refuse(socket, OP_EXECUTE_SCRIPT, u"the script's output files could not be made", true);
  }
  CProcess perl;
  perl.RedirectToHandle(1, hOutput);
  perl.RedirectToHandle(2, hErrors);
  perl.SetCurrentDirectoryHandle(m_folder.Handle());
  perl.SetNewProcessGroup(true);
  // Under the guard, the script's whole process tree ends with it, at the
  // latest at the time limit, and no file it writes grows past the bound.
  const bool bGuarded = m_setup.bGuardTree;
  if (bGuarded) perl.SetProcessTreeGuard(m_setup.dwScriptTimeoutMs, m_setup.nMaxFileBytes);
  // "./": a name beginning with "-" is not taken for an option.
  const CString strProgram = bBatch ? GetCommandInterpreterPath() : m_setup.strPerl;
  const CStringArray astrArgs = bBatch ? CStringArray{u"/C", QuoteForCommandLine(m_strStoredBatch)}
                                       : CStringArray{CString(u"./") + strInput};
  const auto start = std::chrono::steady_clock::now();
  const BOOL bStarted = perl.Create(strProgram, astrArgs, CString());
  CloseNativeHandle(hOutput);
  CloseNativeHandle(hErrors);
  // The script holds passwords: it goes once Perl has it open, or at once
  // when Perl did not start. Either way it never runs twice.
  CStringArray astrOutput, astrErrors, astrDosOutput, astrDosErrors;
  CString strOutcome;
  ++m_nRuns;
  if (!bStarted) {
    m_folder.DeleteFile(strChildOutput);
    m_folder.DeleteFile(strChildErrors);
    forgetScript();
    return Refuse(socket, OP_EXECUTE_SCRIPT,
                  FormatText(bBatch ? u"the command interpreter (%s) could not be started"
                                    : u"Perl (%s) could not be started",
                             strProgram),
                  true);
  }
  // The guard keeps the limit itself; the wait here is a backstop.
  const BOOL bEnded = perl.WaitForExit(m_setup.dwScriptTimeoutMs + (bGuarded ? 10000 : 0));
  if (!bEnded) perl.TerminateGroup();
  const DWORD dwExit = perl.Wait();
  const bool bInTime = bEnded && std::chrono::steady_clock::now() - start <
                                     std::chrono::milliseconds(m_setup.dwScriptTimeoutMs);
  forgetScript();
  auto readBack = [&](const CString& strName, CStringArray& lines) {
    std::string bytes;
    bool bTruncated = false;
    CString strReadError;
    if (m_folder.ReadFile(strName, kMaxStreamBytes, bytes, bTruncated, strReadError) == 1) lines = SplitUtf8Lines(bytes);
    WipeString(bytes);
    m_folder.DeleteFile(strName);
    return bTruncated;
  };
  bool bOutputCut = readBack(strOutput, astrOutput);
  bool bErrorsCut = readBack(strErrors, astrErrors);
  if (bBatch) {
    bOutputCut = readBack(strDosOutput, astrDosOutput) || bOutputCut;
    bErrorsCut = readBack(strDosErrors, astrDosErrors) || bErrorsCut;
  }
  if (bOutputCut || bErrorsCut)
    astrErrors.push_back(FormatText(u"credflow-agent: the script wrote more than %u bytes to a stream; the rest "
                                    u"was dropped",
                                    unsigned(kMaxStreamBytes)));
  if (!bInTime) {
    astrErrors.push_back(FormatText(u"credflow-agent: the script was stopped at its time limit of %u seconds",
                                    m_setup.dwScriptTimeoutMs / 1000));
    strOutcome = FormatText(u"stopped at its time limit of %u seconds", m_setup.dwScriptTimeoutMs / 1000);
  } else {
    if (dwExit != 0)
      astrErrors.push_back(FormatText(bBatch ? u"credflow-agent: the batch ended with exit code %u"
                                             : u"credflow-agent: Perl ended with exit code %u",
                                      dwExit));
    strOutcome = FormatText(u"ended with exit code %u", dwExit);
  }
  Log(FormatText(u"Request 15 (run script): %s %s, %u output lines, %u error lines", strInput, strOutcome,
                 unsigned(astrOutput.size()), unsigned(astrErrors.size())));
  // A run that did not end by itself with exit code 0 is a failure: Status
  // 0, and the reason in "Error".
  const bool bDone = bInTime && dwExit == 0;
  CAgentMessage reply;
  reply.Reset(OP_EXECUTE_SCRIPT);
  reply.SetEncryption(ENCRYPT_SESSION);
  reply.AddNumber(NUMBER_STATUS, bDone ? 1 : 0);
  if (!bDone) reply.AddString(STRING_ERROR, FormatText(u"the script %s", strOutcome));
  reply.AddString(STRING_SCRIPT_FILE_INPUT, strInput);
  reply.AddStringList(LIST_SCRIPT_OUTPUT, astrOutput);
  reply.AddStringList(LIST_SCRIPT_ERRORS, astrErrors);
  if (bBatch) {
    reply.AddStringList(LIST_DOS_OUTPUT, astrDosOutput);
    reply.AddStringList(LIST_DOS_ERRORS, astrDosErrors);
  }
  WipeLines(astrOutput);
  WipeLines(astrErrors);
  WipeLines(astrDosOutput);
  WipeLines(astrDosErrors);
  return SendReply(socket, reply);
}
