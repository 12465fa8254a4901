#include "tools/agent/AgentConnection.h"

#include <algorithm>

#include "agent/AgentFields.h"
#include "agent/AgentMessage.h"
#include "agent/AgentSocket.h"
#include "agent/Handshake.h"
#include "log/LogFile.h"
#include "platform/CommandLine.h"
#include "platform/Folder.h"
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

// Lines of a stream a script wrote: LF ends a line, a CR before it goes; a
// last line without an end is kept.
CStringArray SplitLines(const std::string& bytes) {
  CStringArray lines;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    size_t len = end - pos;
    if (len > 0 && bytes[pos + len - 1] == '\r') --len;
    lines.push_back(FromUtf8(std::string_view(bytes).substr(pos, len)));
    pos = end + 1;
  }
  return lines;
}

void WipeString(std::string& s) {
  SecureZero(s.data(), s.size());
  s.clear();
}

void WipeLines(CStringArray& lines) {
  for (CString& s : lines) s.Wipe();
  lines.clear();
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

bool CSpareFolders::Take(CString& strFolder) {
  std::lock_guard<std::mutex> l(m_lock);
  if (m_folders.empty()) return false;
  strFolder = m_folders.back();
  m_folders.pop_back();
  return true;
}

void CSpareFolders::Give(const CString& strFolder) {
  if (EmptyFolder(strFolder)) {
    std::lock_guard<std::mutex> l(m_lock);
    if (m_folders.size() < m_nMax) {
      m_folders.push_back(strFolder);
      return;
    }
  }
  RemoveFolderAndFiles(strFolder);
}

void CSpareFolders::RemoveAll() {
  CStringArray folders;
  {
    std::lock_guard<std::mutex> l(m_lock);
    folders.swap(m_folders);
  }
  for (const CString& f : folders) RemoveFolderAndFiles(f);
}

CAgentConnection::CAgentConnection(const CAgentSetup& setup, int nNumber, const CString& strPeer,
                                   CSpareFolders* pSpare)
    : m_setup(setup), m_pSpare(pSpare), m_nNumber(nNumber), m_strPeer(strPeer) {}

CAgentConnection::~CAgentConnection() {
  ForgetHandshake();
  RemoveFolder();
}

void CAgentConnection::ForgetHandshake() {
  for (CString& s : m_keys) s.Wipe();
  m_keys.clear();
  WipeBytes(m_challenge);
  for (std::vector<BYTE>& e : m_expected) WipeBytes(e);
  m_expected.clear();
}

void CAgentConnection::Log(const CString& strText) {
  GetMainLog().Write(u"%s [%d] %s", CTime::GetCurrentTime().Format(u"%Y-%m-%d %H:%M:%S"), m_nNumber, strText);
}

int CAgentConnection::ReplyMode() const { return m_state == State::kSecured ? ENCRYPT_SESSION : ENCRYPT_BLOWFISH; }

bool CAgentConnection::SendReply(CAgentSocket& socket, CAgentMessage& reply) {
  CWideText error;
  if (reply.Send(socket, error)) return true;
  Log(u"The reply could not be sent; connection closed");
  return false;
}

bool CAgentConnection::Refuse(CAgentSocket& socket, DWORD dwOp, const CString& strReason, bool bKeep) {
  Log(FormatText(u"Request %u (%s) refused: %s", dwOp, RequestName(dwOp), strReason));
  CAgentMessage reply;
  reply.Reset(dwOp);
  reply.SetEncryption(ReplyMode());
  reply.AddNumber(NUMBER_STATUS, 0);
  reply.AddString(STRING_ERROR, strReason);
  if (dwOp == OP_EXECUTE_SCRIPT) reply.AddStringList(LIST_SCRIPT_ERRORS, CStringArray{strReason});
  return SendReply(socket, reply) && bKeep;
}

void CAgentConnection::Serve(CAgentSocket& socket) {
  socket.SetTimeout(m_setup.dwIdleTimeoutMs);
  Log(FormatText(u"Connection from %s", m_strPeer));
  for (;;) {
    CAgentMessage request;
    CWideText error;
    if (!request.Receive(socket, error)) {
      if (socket.IsAborted()) {
        Log(u"Connection ended by the agent's stop");
      } else if (WSAGetLastError() == WSAETIMEDOUT) {
        Log(FormatText(u"No message from the controller within %u seconds; connection closed",
                       m_setup.dwIdleTimeoutMs / 1000));
      } else if (request.GetUsed() >= CTypedMessage::kHeaderBytes && !request.GetFaults().empty()) {
        Log(u"A malformed message was dropped; connection closed");
      } else {
        Log(u"Disconnected");
      }
      break;
    }
    const DWORD dwOp = ReadWord(request.GetBuffer() + 12);
    if (!Handle(socket, request, dwOp)) {
      Log(u"Disconnected");
      break;
    }
  }
  socket.Close();
  ForgetHandshake();
  RemoveFolder();
}

void CAgentConnection::RemoveFolder() {
  if (!m_strFolder.IsEmpty()) {
    if (m_pSpare && m_nRuns == 0) {
      m_pSpare->Give(m_strFolder);
    } else {
      RemoveFolderAndFiles(m_strFolder);
    }
  }
  m_strFolder.Empty();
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
    Log(FormatText(u"Key file: %s", strError));
    WipeBytes(theirs);
    return Refuse(socket, OP_AUTH_CHALLENGE, u"no security keys defined", false);
  }
  m_challenge.assign(kChallengeBytes, 0);
  if (!FillSystemRandom(m_challenge.data(), m_challenge.size())) {
    WipeBytes(theirs);
    ForgetHandshake();
    return Refuse(socket, OP_AUTH_CHALLENGE, u"the agent has no random source for its challenge", false);
  }
  std::vector<BYTE> block;
  block.reserve(m_keys.size() * theirs.size());
  for (const CString& key : m_keys) {
    std::vector<BYTE> r = EncipherChallenge(m_setup.labels.strAgent, key, theirs);
    block.insert(block.end(), r.begin(), r.end());
    WipeBytes(r);
  }
  WipeBytes(theirs);
  CAgentMessage reply;
  reply.Reset(OP_AUTH_CHALLENGE);
  reply.SetEncryption(ENCRYPT_BLOWFISH);
  reply.AddNumber(NUMBER_STATUS, 1);
  reply.AddNumber(NUMBER_COUNT_1, static_cast<DWORD>(m_keys.size()));
  reply.AddBytes(ARRAY_RESPONSE, block.data(), block.size());
  reply.AddBytes(ARRAY_CHALLENGE, m_challenge.data(), m_challenge.size());
  WipeBytes(block);
  m_state = State::kChallenged;
  Log(FormatText(u"Request 24 (handshake challenge): answered with %u responses", unsigned(m_keys.size())));
  if (!SendReply(socket, reply)) return false;
  // What each key makes of this side's challenge, while the controller
  // works on its response.
  m_expected.reserve(m_keys.size());
  for (const CString& key : m_keys) m_expected.push_back(EncipherChallenge(m_setup.labels.strController, key, m_challenge));
  return true;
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
  if (c == 0) {
    ForgetHandshake();
    m_state = State::kFresh;
    Log(u"Handshake failed: security key mismatch");
    return Refuse(socket, OP_AUTH_RESPONSE, u"security key mismatch", false);
  }
  // The controller's choice of this agent's response: it names the key the
  // controller's sending text is made from.
  const DWORD b = request.GetNumber(NUMBER_COUNT_2);
  if (b < 1 || b > m_keys.size()) {
    ForgetHandshake();
    m_state = State::kFresh;
    Log(FormatText(u"Handshake failed: the controller named response %u of %u", b, unsigned(m_keys.size())));
    return Refuse(socket, OP_AUTH_RESPONSE, u"no session key agreed", false);
  }
  CString strSending = MakeSessionText(m_setup.salts, m_setup.labels.strAgent, m_keys[k - 1]);
  CString strReceiving = MakeSessionText(m_setup.salts, m_setup.labels.strController, m_keys[b - 1]);
  ForgetHandshake();
  CAgentMessage reply;
  reply.Reset(OP_AUTH_RESPONSE);
  reply.SetEncryption(ENCRYPT_BLOWFISH);
  reply.AddNumber(NUMBER_STATUS, 1);
  reply.AddNumber(NUMBER_COUNT_2, static_cast<DWORD>(c));
  const bool bSent = SendReply(socket, reply);
  socket.SetSessionTexts(strSending, strReceiving);
  strSending.Wipe();
  strReceiving.Wipe();
  if (!bSent) return false;
  m_state = State::kSecured;
  Log(FormatText(u"Request 25 (handshake response): connection secured (agent key %u, controller key %u)",
                 unsigned(b), unsigned(c)));
  return true;
}

bool CAgentConnection::HandlePlatform(CAgentSocket& socket) {
  CAgentMessage reply;
  reply.Reset(OP_GET_PLATFORM);
  reply.SetEncryption(ENCRYPT_SESSION);
  reply.AddNumber(NUMBER_STATUS, 1);
  reply.AddNumber(NUMBER_TYPE, m_setup.dwType);
  Log(FormatText(u"Request 22 (platform): type 0x%08X", m_setup.dwType));
  return SendReply(socket, reply);
}

bool CAgentConnection::EnsureFolder(CString& strError) {
  if (!m_strFolder.IsEmpty()) return true;
  if (m_pSpare && m_pSpare->Take(m_strFolder)) {
    if (IsPrivateDirectory(m_strFolder)) return true;
    m_strFolder.Empty();
  }
  if (!CreateUniqueDirectory(m_setup.strWorkDir, u"session-", m_strFolder)) {
    strError = FormatText(u"the agent cannot make a working folder in %s", m_setup.strWorkDir);
    m_strFolder.Empty();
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
  CString strError;
  if (!EnsureFolder(strError)) return Refuse(socket, OP_SEND_SCRIPT, strError, true);
  CStringArray astrScript;
  request.GetStringList(LIST_SCRIPT_INPUT, astrScript);
  std::string text;
  for (const CString& line : astrScript) {
    text += ToUtf8(line);
    text += '\n';
  }
  const size_t nLines = astrScript.size();
  WipeLines(astrScript);
  // A script stored before on this connection goes first.
  if (!m_strStoredInput.IsEmpty()) DeleteFile(JoinPath(m_strFolder, m_strStoredInput));
  if (!m_strStoredBatch.IsEmpty()) DeleteFile(JoinPath(m_strFolder, m_strStoredBatch));
  m_strStoredInput.Empty();
  m_strStoredBatch.Empty();
  const BOOL bWritten = WritePrivateFile(JoinPath(m_strFolder, strInput), text.data(), text.size(), strError);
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
    if (!WritePrivateFile(JoinPath(m_strFolder, strBatch), batch.data(), batch.size(), strError)) {
      DeleteFile(JoinPath(m_strFolder, strInput));
      Log(FormatText(u"Request 16: %s", strError));
      return Refuse(socket, OP_SEND_SCRIPT, u"the batch could not be stored", true);
    }
    m_strStoredBatch = strBatch;
  }
  m_strStoredInput = strInput;
  if (m_strStoredBatch.IsEmpty()) {
    Log(FormatText(u"Request 16 (store script): %u script lines stored as %s", unsigned(nLines), strInput));
  } else {
    Log(FormatText(u"Request 16 (store script): %u script lines stored as %s, %u batch lines as %s", unsigned(nLines),
                   strInput, unsigned(astrBatch.size()), strBatch));
  }
  CAgentMessage reply;
  reply.Reset(OP_SEND_SCRIPT);
  reply.SetEncryption(ENCRYPT_SESSION);
  reply.AddNumber(NUMBER_STATUS, 1);
  // The name tells the controller which request this answers.
  reply.AddString(STRING_SCRIPT_FILE_INPUT, strInput);
  return SendReply(socket, reply);
}

bool CAgentConnection::HandleRun(CAgentSocket& socket, const CAgentMessage& request) {
  const CString strErrors = request.GetString(STRING_SCRIPT_FILE_ERRORS);
  const CString strInput = request.GetString(STRING_SCRIPT_FILE_INPUT);
  const CString strOutput = request.GetString(STRING_SCRIPT_FILE_OUTPUT);
  if (m_strStoredInput.IsEmpty() || !(strInput == m_strStoredInput))
    return Refuse(socket, OP_EXECUTE_SCRIPT, u"no script was stored under this name on this connection", true);
  if (!IsPlainFileName(strOutput) || !IsPlainFileName(strErrors) || strOutput == strErrors ||
      strOutput == strInput || strErrors == strInput)
    return Refuse(socket, OP_EXECUTE_SCRIPT, u"the script's output and errors file names are not usable", true);
  // With a batch stored, the batch runs the script: its own output and
  // errors go to the DOS files, Perl's to the script's files as the batch
  // says.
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
  const CString strOutputPath = JoinPath(m_strFolder, strOutput);
  const CString strErrorsPath = JoinPath(m_strFolder, strErrors);
  const CString strInputPath = JoinPath(m_strFolder, strInput);
  const CString strBatchPath = bBatch ? JoinPath(m_strFolder, m_strStoredBatch) : CString();
  const CString strDosOutputPath = JoinPath(m_strFolder, strDosOutput);
  const CString strDosErrorsPath = JoinPath(m_strFolder, strDosErrors);
  CProcess perl;
  perl.RedirectToFile(1, bBatch ? strDosOutputPath : strOutputPath);
  perl.RedirectToFile(2, bBatch ? strDosErrorsPath : strErrorsPath);
  perl.SetNewProcessGroup(true);
  const CString strProgram = bBatch ? GetCommandInterpreterPath() : m_setup.strPerl;
  // "./": a name beginning with "-" is not taken for an option.
  const BOOL bStarted =
      bBatch ? perl.Create(strProgram, CStringArray{u"/C", QuoteForCommandLine(m_strStoredBatch)}, m_strFolder)
             : perl.Create(strProgram, CStringArray{CString(u"./") + strInput}, m_strFolder);
  // The script holds passwords: it goes once Perl has it open, or at once
  // when Perl did not start. Either way it never runs twice.
  CStringArray astrOutput, astrErrors, astrDosOutput, astrDosErrors;
  CString strOutcome;
  ++m_nRuns;
  auto forgetScript = [&] {
    DeleteFile(strInputPath);
    if (bBatch) DeleteFile(strBatchPath);
    m_strStoredInput.Empty();
    m_strStoredBatch.Empty();
  };
  if (!bStarted) {
    forgetScript();
    return Refuse(socket, OP_EXECUTE_SCRIPT,
                  FormatText(bBatch ? u"the command interpreter (%s) could not be started" : u"Perl (%s) could not be started",
                             strProgram),
                  true);
  }
  const bool bInTime = perl.WaitForExit(m_setup.dwScriptTimeoutMs);
  if (!bInTime) perl.TerminateGroup();
  const DWORD dwExit = perl.Wait();
  forgetScript();
  auto readBack = [&](const CString& strPath, CStringArray& lines) {
    std::string bytes;
    bool bTruncated = false;
    CString strError;
    if (ReadFileStart(strPath, kMaxStreamBytes, bytes, bTruncated, strError)) lines = SplitLines(bytes);
    WipeString(bytes);
    DeleteFile(strPath);
    return bTruncated;
  };
  bool bOutputCut = readBack(strOutputPath, astrOutput);
  bool bErrorsCut = readBack(strErrorsPath, astrErrors);
  if (bBatch) {
    bOutputCut = readBack(strDosOutputPath, astrDosOutput) || bOutputCut;
    bErrorsCut = readBack(strDosErrorsPath, astrDosErrors) || bErrorsCut;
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
