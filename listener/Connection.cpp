#include "listener/Connection.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "listener/AllowedClients.h"
#include "listener/ClientTransport.h"
#include "listener/NotificationPacket.h"
#include "listener/RetryList.h"
#include "listener/ServerThread.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "support/ControllerSettings.h"
#include "support/ControllerStatistics.h"
#include "support/Masking.h"

namespace {

constexpr int kMaxReads = 40;
constexpr BYTE kTlsHandshakeRecord = 0x16;
constexpr BYTE kTlsMajorVersion = 0x03;
constexpr int kMaxTries = 1000;
constexpr DWORD kWouldBlockPauseMs = 100;
// A connection's deepest calls need some tens of KiB. A thread whose
// connection has ended waits a moment for the next one (platform/Thread.h).
constexpr size_t kConnectionStackBytes = 512 * 1024;

// The error text of the calling thread's last socket error.
CString LastSocketErrorText() {
  CString strText;
  GetSocketErrorText(WSAGetLastError(), strText);
  return strText;
}

DWORD HostOrderAddress(const SOCKADDR_IN& sin) { return ntohl(sin.sin_addr.S_un.S_addr); }

bool HoldsLineBreak(const CString& s) { return s.Find(u'\r') >= 0 || s.Find(u'\n') >= 0; }

}  // namespace

CConnection::CConnection(CServerThread* pOwner) : m_dwConnectionId(NextConnectionNumber()), m_pOwner(pOwner) {
  // The capture's lists are made here, on the server thread, so that the
  // lists of a burst of connections lie together and their memory goes back
  // to the system once the burst has ended; which of them is kept at the end
  // is settled on the connection's own thread.
  m_log.CopySettings(GetMainLog());
  m_log.MakePrivate(static_cast<int>(m_dwConnectionId) - 100);
  m_log.StartCapture(FALSE);
}

CConnection::~CConnection() {
  // The thread has ended or is being ended (its socket shut down by the
  // server's destructor); Close runs after it, never beside it.
  if (m_thread.joinable()) m_thread.join();
  Close();
}

BOOL CConnection::Start(SOCKET&& socket, const SOCKADDR_IN& peer, bool bAllowed) {
  m_socket = std::move(socket);
  m_peerAddress = peer;
  m_dwPeer = HostOrderAddress(peer);
  m_bAllowedPeer = bAllowed;
  // The connection joins the live list here, before its thread exists, and
  // counts as started once the thread was created: the server thread does
  // not wait for the new thread to be scheduled, which on a busy host costs
  // more than the whole exchange.
  m_pOwner->AddLive(this);
  try {
    m_thread = CThread(kConnectionStackBytes, [this] { ThreadBody(); });
    m_bStarted = TRUE;
  } catch (const std::system_error&) {
    m_nStartError = kThreadStartFailed;
    m_pOwner->RemoveLive(this);
  }
  return m_bStarted;
}

void CConnection::ThreadBody() {
  // The setting is read here, not on the server thread: that thread serves
  // every client in turn and does little more for each than accept it and
  // start its thread. Nothing was captured yet.
  if (CControllerSettings::IsOn(SETTING_VERBOSE)) m_log.StartCapture(TRUE);
  const IN_ADDR& a = m_peerAddress.sin_addr;
  m_log.WriteDetail(u"Connection accepted from : %u.%u.%u.%u", a.S_un.S_un_b.s_b1, a.S_un.S_un_b.s_b2,
                    a.S_un.S_un_b.s_b3, a.S_un.S_un_b.s_b4);
  ProcessConnection();
  CountRequest();
  Close();
  // Last touch of this object on this thread: the server may delete it now.
  m_pOwner->MoveToFinished(this);
}

void CConnection::CountRequest() {
  if (m_bRequestCounted) return;
  m_bRequestCounted = true;
  GetControllerStatistics().CountRequest(m_eRequestKind, m_bRequestAccepted);
}

CString CConnection::PeerText() const {
  const IN_ADDR& a = m_peerAddress.sin_addr;
  return FormatText(u"%u.%u.%u.%u", a.S_un.S_un_b.s_b1, a.S_un.S_un_b.s_b2, a.S_un.S_un_b.s_b3, a.S_un.S_un_b.s_b4);
}

void CConnection::Close() {
  m_log.Trace(4, u"Closing thread %s@%s", m_strName1, m_strName2);
  if (m_socket.IsValid()) {
    m_log.Write(u"Time ..: %s", LogTimeNow());
    m_log.Write(u"Disconnection with : %s", PeerText());
    m_log.Write(u"");
    if (closesocket(m_socket) == SOCKET_ERROR) m_log.WriteSocketError(u"Error closing socket.");
    m_socket = INVALID_SOCKET;
  }
  m_log.PassBlockTo(GetMainLog());
}

void CConnection::ShutdownSocket() {
  if (m_socket.IsValid()) shutdown(m_socket, SD_BOTH);
}

void CConnection::CloseOutLog() {
  if (m_log.IsCapturing()) m_log.EndCapture();
  m_log.PassBlockTo(GetMainLog());
}

DWORD CConnection::SendPacket(const SOCKET& s, const BYTE* pPacket) {
  if (m_pTls) {
    CString strError;
    if (m_pTls->SendAll(pPacket, PACKET_SIZE, m_nTlsDeadline, strError)) return 0;
    m_log.Write(u"Error .: TLS: %s", strError);
    WSASetLastError(WSAECONNABORTED);
    return PACKET_SIZE;
  }
  DWORD dwSent = 0;
  while (dwSent < PACKET_SIZE) {
    const int n = send(s, reinterpret_cast<const char*>(pPacket) + dwSent, static_cast<int>(PACKET_SIZE - dwSent), 0);
    if (n == SOCKET_ERROR || n <= 0) return PACKET_SIZE - dwSent;
    dwSent += static_cast<DWORD>(n);
  }
  return 0;
}

void CConnection::ReplyError(const SOCKET& s, const CString& strText) {
  const std::string strAnsi = ToAnsi(strText);
  CNotificationPacket reply(strAnsi.c_str(), FALSE);
  const DWORD dwLeft = SendPacket(s, reply.GetBytes());
  if (dwLeft != 0) m_log.Write(u"ReplyError(): error sending %u bytes - %s", dwLeft, LastSocketErrorText());
}

namespace {

// A limit from the settings: 0 or missing takes the default; a day at most,
// so that the limit in milliseconds stays a 32-bit number.
DWORD LimitSeconds(LPCWSTR lpszName, DWORD dwDefault) {
  const DWORD dw = CControllerSettings::ReadDWORD(lpszName, 0);
  return dw == 0 ? dwDefault : std::min<DWORD>(dw, 86400);
}

}  // namespace

DWORD CConnection::ReceiveTimeoutSeconds() {
  return LimitSeconds(CControllerSettings::kReceiveTimeout, kDefaultReceiveTimeoutSeconds);
}

DWORD CConnection::RefusedReceiveTimeoutSeconds() {
  return LimitSeconds(CControllerSettings::kRefusedReceiveTimeout, kDefaultRefusedReceiveTimeoutSeconds);
}

BOOL CConnection::WaitReadable(std::uint64_t nDeadline) {
  for (;;) {
    const std::uint64_t nNow = GetTickCount64();
    if (nNow >= nDeadline) return FALSE;
    const std::uint64_t nLeft = nDeadline - nNow;
    CSocketSet readSet;
    readSet.Set(m_socket);
    const TIMEVAL wait{static_cast<long>(nLeft / 1000), static_cast<long>((nLeft % 1000) * 1000)};
    // Readable, closed or failed: the receive that follows tells which. A
    // failed wait is left to the receive as well.
    if (select(0, &readSet, nullptr, nullptr, &wait) != 0) return TRUE;
  }
}

BOOL CConnection::CheckClientAllowed() {
  const CAllowedClients allowed = CAllowedClients::FromSettings();
  for (const CString& strBad : allowed.GetBadEntries()) {
    m_log.Write(u"Warn ..: %s entry '%s' is not an address or network; ignored", SETTING_ALLOWED_CLIENTS, strBad);
  }
  return allowed.IsAllowed(HostOrderAddress(m_peerAddress));
}

void CConnection::ProcessConnection() {
  m_log.Trace(1, u"ProcessConnection()");
  // The socket's read status is only traced: no need to ask for it otherwise.
  if (m_log.GetTraceLevel() >= 1) {
    CSocketSet readSet;
    readSet.Set(m_socket);
    const TIMEVAL poll{0, 0};
    if (select(0, &readSet, nullptr, nullptr, &poll) != 0) {
      m_log.Trace(1, u"Socket read status ..: %d", readSet.IsSet(m_socket) ? 1 : 0);
    }
  }

  // Clients outside the allowed addresses are refused; their request is
  // still read, so that the refusal reaches them instead of a reset.
  CString strRefusal;
  if (!CheckClientAllowed()) {
    m_eRequestKind = ERequestKind::kNotAllowed;
    strRefusal.Format(u"Client address %s is not allowed", PeerText());
    m_log.Write(u"Error .: %s", strRefusal);
  }

  // The whole request must arrive within the time limit, however it is cut
  // into pieces: a client that sends nothing, or a byte now and then, holds
  // its thread no longer than that. A refused client gets less time, since
  // its request is read only to deliver the refusal.
  const DWORD dwLimitSeconds = strRefusal.IsEmpty() ? ReceiveTimeoutSeconds() : RefusedReceiveTimeoutSeconds();
  const std::uint64_t nDeadline = GetTickCount64() + static_cast<std::uint64_t>(dwLimitSeconds) * 1000;
  // The reply goes out under the same limit, for a client that never reads.
  const DWORD dwSendLimitMs = dwLimitSeconds * 1000;
  setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwSendLimitMs), sizeof dwSendLimitMs);

  BYTE buffer[PACKET_SIZE] = {};
  DWORD dwRemaining = PACKET_SIZE;
  int nReads = 0;
  int nTries = 0;
  while (dwRemaining > 0) {
    // Failed receives are tried again, up to kMaxTries in all. A receive of
    // zero bytes means the client has closed its side, which no further try
    // can change: the handler returns at once instead of trying again.
    int n;
    for (;;) {
      if (!WaitReadable(nDeadline)) {
        m_log.Write(u"Error .: No request received within %u seconds; connection closed", dwLimitSeconds);
        CloseOutLog();
        return;
      }
      n = recv(m_socket, reinterpret_cast<char*>(buffer) + (PACKET_SIZE - dwRemaining), static_cast<int>(dwRemaining), 0);
      if (n > 0 || ++nTries >= kMaxTries) break;
      if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) Sleep(kWouldBlockPauseMs);
      if (n == 0) break;
    }
    if (n == SOCKET_ERROR) {
      m_log.Write(u"Error reading %u bytes - %s", dwRemaining, LastSocketErrorText());
      CloseOutLog();
      return;
    }
    if (n == 0) {
      CloseOutLog();
      return;
    }
    m_log.Trace(9, u"Read %u/%u bytes on socket %u", static_cast<DWORD>(n), PACKET_SIZE, static_cast<DWORD>(m_socket.Handle()));
    dwRemaining -= static_cast<DWORD>(n);
    // A packet starts with its size, 4132 little-endian (0x24 0x10); a TLS
    // record with its type and major version, 0x16 0x03. One byte of 0x16
    // alone waits for the second.
    if (nReads == 0 && buffer[0] == kTlsHandshakeRecord) {
      if (PACKET_SIZE - dwRemaining < 2) continue;
      if (buffer[1] == kTlsMajorVersion) {
        ServeTls(buffer, PACKET_SIZE - dwRemaining, nDeadline, dwLimitSeconds, strRefusal);
        return;
      }
    }
    if (++nReads >= kMaxReads) break;
  }
  m_log.Trace(9, u"Message received: %u bytes on socket %u", PACKET_SIZE - dwRemaining, static_cast<DWORD>(m_socket.Handle()));

  if (!strRefusal.IsEmpty()) {
    SecureZero(buffer, sizeof buffer);
    ReplyError(m_socket, strRefusal);
    CloseOutLog();
    return;
  }

  AnswerRequest(buffer);
}

void CConnection::AnswerRequest(BYTE* buffer) {
  // Counted as refused until the request has been read and judged.
  m_eRequestKind = ERequestKind::kInvalid;
  bool bMagic = true;
  for (int i = 0; i < 4; ++i) bMagic = bMagic && GetPacketWord(buffer, PACKET_OFFSET_MAGIC + 4 * i) == PACKET_MAGIC[i];
  if (!bMagic) {
    CString strError;
    strError.Format(u"Message header is invalid, %08X %08X %08X %08X", GetPacketWord(buffer, 4), GetPacketWord(buffer, 8),
                    GetPacketWord(buffer, 12), GetPacketWord(buffer, 16));
    m_log.Write(u"%s", strError);
    ReplyError(m_socket, strError);
    CloseOutLog();
    return;
  }
  m_log.Trace(9, u"Message header is valid");

  CNotificationPacket request(buffer, TRUE);
  // The deciphered body (the password among it) is no longer needed.
  SecureZero(buffer, PACKET_SIZE);
  if (!request.m_bValid) {
    const CString strError = u"Message is invalid (not all required fields are present)";
    m_log.Write(u"%s", strError);
    ReplyError(m_socket, strError);
    CloseOutLog();
    return;
  }

  const DWORD dwFlags = request.GetFlags();
  const CString strSystem = request.GetSystem();
  const CString strUserName = request.GetUserName();
  CString strPassword = request.GetPassword();
  const CString strTimestamp = request.GetTimestamp();
  const CString strHostName = request.GetHostName();
  const CString strHostType = request.GetHostType();
  const CString strHostUser = request.GetHostUser();
  // From here on every line of the block is masked with the password's
  // forms: a host or user name that holds the password must not show it.
  m_log.AddMasks(MakePasswordMasks(strPassword));

  // The fields reach the scripts' input: a line break in one would let the
  // sender put lines of its choosing into their output, markers included.
  const CString* const apFields[] = {&strSystem,   &strUserName, &strPassword, &strTimestamp,
                                     &strHostName, &strHostType, &strHostUser};
  for (const CString* pField : apFields) {
    if (!HoldsLineBreak(*pField)) continue;
    const CString strError = u"Message is invalid (a field holds a line break)";
    m_log.Write(u"%s: From %s on %s", strError, strUserName, strSystem);
    ReplyError(m_socket, strError);
    strPassword.Wipe();
    CloseOutLog();
    return;
  }

  m_log.Trace(1, u"Processing message");
  m_log.Write(u"Time ..: %s: From %s on %s...", strTimestamp, strUserName, strSystem);
  if (CControllerSettings::IsOn(SETTING_VERBOSE)) m_log.WriteDetail(u"Info ..: Full logging enabled");

  // A request that asks for neither check says what it does ask for, so
  // that the heading never ends in a bare comma.
  CString strOperation;
  if (dwFlags & PACKET_OLD_PASSWORD) strOperation = u"Validate Old Password";
  else if (dwFlags & PACKET_NEW_PASSWORD) strOperation = u"Forward New Password";
  else if (dwFlags & PACKET_FORWARD) strOperation = u"Forward Password";
  else strOperation = u"No Check";
  m_log.Write(u"@@ %s: From %s on %s, %s", strTimestamp, strUserName, strSystem, strOperation);
  if (dwFlags & PACKET_OLD_PASSWORD) m_eRequestKind = ERequestKind::kValidateOld;
  else if (dwFlags & PACKET_NEW_PASSWORD) m_eRequestKind = ERequestKind::kValidateNew;
  else if (dwFlags & PACKET_FORWARD) m_eRequestKind = ERequestKind::kForward;
  else m_eRequestKind = ERequestKind::kNoCheck;

  m_log.WriteDetail(u"System ......: %s", strSystem);
  m_log.WriteDetail(u"Username ....: %s", strUserName);
  m_log.WriteDetail(u"Password ....: %s", u"########");
  m_log.WriteDetail(u"Change/set ..: %s", request.m_nChange != 0 ? u"Change" : u"Set");
  m_log.WriteDetail(u"Timestamp ...: %s", strTimestamp);
  m_log.WriteDetail(u"Hostname ....: %s", strHostName);
  m_log.WriteDetail(u"Hosttype ....: %s", strHostType);
  m_log.WriteDetail(u"Hostuser ....: %s", strHostUser);
  m_log.WriteDetail(u"");

  if (!CheckTransport(dwFlags)) {
    strPassword.Wipe();
    CloseOutLog();
    return;
  }

  CString strReply = u"OK";
  BOOL bResult = TRUE;
  if (dwFlags & PACKET_OLD_PASSWORD) {
    bResult = ValidateOldPassword(strSystem, strUserName, strPassword, strTimestamp, strHostName, strHostUser,
                                  strHostType, strReply);
  } else if (dwFlags & PACKET_NEW_PASSWORD) {
    bResult = ValidateNewPassword(strSystem, strUserName, strPassword, strTimestamp, strHostName, strHostUser,
                                  strHostType, strReply);
    if (!bResult) m_log.WriteError(FormatText(u"Password rejected: %s", strReply));
  }

  // A change to forward outside test mode is kept on the retry list before
  // the client hears "accepted": from then on a stop at any moment leaves it
  // delivered or kept. One that cannot be kept is refused, so that the
  // client sends it again later.
  const BOOL bForward = (dwFlags & PACKET_FORWARD) && bResult;
  const BOOL bTestMode = (dwFlags & PACKET_TEST_MODE) ? TRUE : CControllerSettings::IsOn(SETTING_TEST_MODE);
  std::uint64_t nSequence = 0;
  if (bForward && !bTestMode) {
    CAcceptedRequest request;
    request.strSystem = strSystem;
    request.strUserName = strUserName;
    request.strPassword = strPassword;
    request.strTimestamp = strTimestamp;
    request.strHostName = strHostName;
    request.strHostUser = strHostUser;
    request.strHostType = strHostType;
    CString strError;
    if (GetRetryList().Accept(request, strError)) {
      nSequence = request.nSequence;
    } else {
      m_log.WriteError(u"Password not forwarded: ", strError);
      strReply = u"The change cannot be kept for forwarding now; send it again later";
      bResult = FALSE;
    }
  }

  const std::string strReplyAnsi = ToAnsi(strReply);
  CNotificationPacket reply(strReplyAnsi.c_str(), bResult);
  m_bRequestAccepted = bResult != FALSE;
  m_log.Trace(1, u"Reply: size ......: %u", PACKET_SIZE);
  for (int i = 0; i < 4; ++i) m_log.Trace(1, u"Reply: sanity %d ..: %08X", i + 1, reply.GetMagic(i));
  const DWORD dwLeft = SendPacket(m_socket, reply.GetBytes());
  if (dwLeft != 0) {
    m_log.Write(u"Reply: error sending %u bytes - %s", dwLeft, LastSocketErrorText());
    if (nSequence != 0) GetRetryList().Resolve(nSequence);
    strPassword.Wipe();
    CloseOutLog();
    return;
  }

  // Counted once answered: the forwarding that follows takes its time.
  CountRequest();
  if (bForward && bResult) {
    ForwardPassword(strSystem, strUserName, strPassword, strTimestamp, strHostName, strHostUser, strHostType,
                    bTestMode, nSequence);
  }
  strPassword.Wipe();
  CloseOutLog();
}

BOOL CConnection::CheckTransport(DWORD dwFlags) {
  CClientTransportFacts facts;
  facts.bTls = m_pTls != nullptr;
  facts.pPeer = m_pTls ? &m_pTls->GetPeer() : nullptr;
  facts.dwAddress = HostOrderAddress(m_peerAddress);
  const CClientTransportVerdict verdict = JudgeClientTransport(facts, dwFlags);
  for (const CString& strBad : verdict.astrBadEntries) {
    m_log.Write(u"Warn ..: %s entry '%s' is not an address or network; ignored",
                CControllerSettings::kPlainForwardClients, strBad);
  }
  if (!verdict.strWarning.IsEmpty()) m_log.Write(u"Warn ..: %s", verdict.strWarning);
  if (verdict.bAllowed) return TRUE;
  m_log.Write(u"Error .: %s", verdict.strLog);
  ReplyError(m_socket, verdict.strReply);
  return FALSE;
}

void CConnection::ServeTls(BYTE* buffer, DWORD dwReceived, std::uint64_t nDeadline, DWORD dwLimitSeconds,
                           const CString& strRefusal) {
  CString strError;
  const std::shared_ptr<CTlsContext> pContext = CTlsContext::ForServer(ReadServerTlsSettings(), strError);
  if (!pContext) {
    SecureZero(buffer, PACKET_SIZE);
    m_log.Write(u"Error .: TLS client refused: %s (Settings strTlsCertificate, strTlsKey, strTlsClientCA, strTlsCrl)",
                strError);
    CloseOutLog();
    return;
  }
  std::unique_ptr<CTlsSession> pSession =
      CTlsSession::Accept(pContext, m_socket, buffer, dwReceived, nDeadline, strError, JudgeResumption);
  SecureZero(buffer, PACKET_SIZE);
  if (!pSession) {
    if (GetTickCount64() >= nDeadline) strError.Format(u"not done within %u seconds", dwLimitSeconds);
    m_log.Write(u"Error .: TLS handshake failed: %s; connection closed", strError);
    CloseOutLog();
    return;
  }
  const CTlsPeer& peer = pSession->GetPeer();
  if (!peer.strNotResumed.IsEmpty()) m_log.Write(u"TLS ...: session not resumed: %s", peer.strNotResumed);
  m_log.Write(u"TLS ...: %s, %s%s", peer.strProtocol, peer.strCipher, peer.bResumed ? u", session resumed" : u"");
  if (!peer.bCertificate) m_log.Write(u"Client certificate : none");
  else if (peer.bVerified) m_log.Write(u"Client certificate : %s (issuer %s)", peer.strSubject, peer.strIssuer);
  else m_log.Write(u"Client certificate : %s (issuer %s), not verified: %s", peer.strSubject, peer.strIssuer,
                   peer.strProblem);

  m_pTls = pSession.get();
  m_nTlsDeadline = nDeadline;
  const int nGot = pSession->ReceiveAll(buffer, PACKET_SIZE, nDeadline, strError);
  if (nGot == SOCKET_ERROR) {
    if (GetTickCount64() >= nDeadline) {
      m_log.Write(u"Error .: No request received within %u seconds; connection closed", dwLimitSeconds);
    } else {
      m_log.Write(u"Error reading %u bytes - %s", PACKET_SIZE, strError);
    }
  } else if (nGot == static_cast<int>(PACKET_SIZE)) {
    m_log.Trace(9, u"Message received: %u bytes over TLS on socket %u", PACKET_SIZE,
                static_cast<DWORD>(m_socket.Handle()));
    if (!strRefusal.IsEmpty()) {
      SecureZero(buffer, PACKET_SIZE);
      ReplyError(m_socket, strRefusal);
    } else {
      AnswerRequest(buffer);
    }
    pSession->Close(nDeadline);
  }
  // A client that closes before its request is complete: without a word,
  // as a plain one.
  SecureZero(buffer, PACKET_SIZE);
  m_pTls = nullptr;
  CloseOutLog();
}
