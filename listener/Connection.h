// CConnection: one accepted client connection and its thread.
//
// The server thread constructs it (taking the next connection number and
// starting the connection log's capture) and calls Start, which accepts the
// waiting client and starts the connection thread. That thread reads whether
// the capture is verbose, runs ProcessConnection (read one request, answer
// it, work on it) and Close,
// then moves the object to the server's finished list; the server thread
// deletes it there. The connection log collects the connection's lines and
// reaches the main log as one block numbered connection number - 100.
#pragma once

#include <cstdint>
#include <vector>

#include "log/LogFile.h"
#include "platform/CString.h"
#include "platform/Socket.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/Tls.h"
#include "platform/Types.h"
#include "support/ControllerStatistics.h"

class CServerThread;

class CConnection {
 public:
  explicit CConnection(CServerThread* pOwner);
  // Waits for the connection thread, if one was started, then runs Close.
  ~CConnection();
  CConnection(const CConnection&) = delete;
  CConnection& operator=(const CConnection&) = delete;

  // Takes a connection the owner accepted from peer (bAllowed: its address
  // is one the setting allows), puts it into the owner's live list and
  // starts the connection thread; returns 1 once the thread was created, 0
  // when creating it failed.
  BOOL Start(SOCKET&& socket, const SOCKADDR_IN& peer, bool bAllowed);
  // Reads one request from the socket, answers it and works on it; hands
  // the connection log to the main log at the end (every way out).
  void ProcessConnection();
  // Sends a rejected reply carrying strText on s.
  void ReplyError(const SOCKET& s, const CString& strText);
  // The closing lines, the socket's close and the connection's block to the
  // main log. A second call adds only its trace line.
  void Close();

  // The checks of a request's password (defined with the checks, in
  // processing/): TRUE to accept, FALSE to reject with the reason in
  // strReply, on this connection's log.
  BOOL ValidateOldPassword(const CString& strSystem, const CString& strUserName, const CString& strPassword,
                           const CString& strTimestamp, const CString& strHostName, const CString& strHostUser,
                           const CString& strHostType, CString& strReply);
  BOOL ValidateNewPassword(const CString& strSystem, const CString& strUserName, const CString& strPassword,
                           const CString& strTimestamp, const CString& strHostName, const CString& strHostUser,
                           const CString& strHostType, CString& strReply);

  // The forwarding of an accepted new password (defined with the main
  // analysis, in processing/): the main analysis chooses the agents, the
  // distribution serves them, on this connection's log.
  void ForwardPassword(const CString& strSystem, const CString& strUserName, const CString& strPassword,
                       const CString& strTimestamp, const CString& strHostName, const CString& strHostUser,
                       const CString& strHostType, BOOL bTestMode, std::uint64_t nSequence = 0);

  DWORD GetConnectionId() const { return m_dwConnectionId; }

  // The time a client has to send its whole request, unless "Settings
  // m_nReceiveTimeout" says otherwise; and the shorter one for a client
  // whose address is not allowed ("Settings m_nRefusedReceiveTimeout").
  // When it passes, the connection is closed and its block logged.
  static constexpr DWORD kDefaultReceiveTimeoutSeconds = 30;
  static constexpr DWORD kDefaultRefusedReceiveTimeoutSeconds = 5;

  // Why Start failed: kThreadStartFailed.
  static constexpr int kThreadStartFailed = -1;
  int m_nStartError = 0;
  CLogFile& GetLog() { return m_log; }

 private:
  void ThreadBody();
  // Checks and answers the whole request that ProcessConnection received
  // into buffer (PACKET_SIZE bytes), and wipes it once deciphered. Never
  // inlined: its frame (the packets, the fields, the checks) exists only
  // once a request is in, and a thread that waits for a client's bytes
  // holds no more of its stack than the wait needs.
  [[gnu::noinline]] void AnswerRequest(BYTE* buffer);
  // Sends the whole packet (through the TLS session when there is one); on
  // failure returns the bytes not sent.
  DWORD SendPacket(const SOCKET& s, const BYTE* pPacket);
  // A client whose first bytes are a TLS record's (0x16 0x03): the
  // handshake with the nReceived bytes already read, then the request read
  // and answered through the session, all by nDeadline. strRefusal, when
  // set, is sent in place of an answer.
  void ServeTls(BYTE* buffer, DWORD dwReceived, std::uint64_t nDeadline, DWORD dwLimitSeconds,
                const CString& strRefusal);
  // Whether the request may come over this connection; logs and sends the
  // refusal when not. FALSE: refused.
  BOOL CheckTransport(DWORD dwFlags);
  CString PeerText() const;
  // The connection's log lines reach the main log (end of ProcessConnection).
  void CloseOutLog();
  // The peer is one the setting allows; otherwise its refusal is logged and
  // sent.
  BOOL CheckClientAllowed();
  // The time limits of the request, in seconds: the settings, or the
  // defaults.
  static DWORD ReceiveTimeoutSeconds();
  static DWORD RefusedReceiveTimeoutSeconds();
  // Waits until the socket can be read (or is closed or failed); FALSE when
  // nDeadline (GetTickCount64) passed first.
  BOOL WaitReadable(std::uint64_t nDeadline);
  // Wakes a connection thread blocked on its socket (server shutdown).
  void ShutdownSocket();

  BOOL m_bStarted = FALSE;
  CThread m_thread;
  DWORD m_dwConnectionId;
  CServerThread* m_pOwner;
  CString m_strName1;
  CString m_strName2;
  SOCKET m_socket;
  SOCKADDR_IN m_peerAddress{};
  // The peer's address in host byte order, and whether the setting allowed
  // it when it was accepted: the listener's limits count them.
  DWORD m_dwPeer = 0;
  bool m_bAllowedPeer = true;
  // What the client asked for and the verdict, for the statistics: a
  // client that sends no whole request counts as incomplete.
  ERequestKind m_eRequestKind = ERequestKind::kIncomplete;
  bool m_bRequestAccepted = false;
  bool m_bRequestCounted = false;
  // Counts the request in the statistics, once.
  void CountRequest();
  // While a TLS client is served: its session and the deadline of the
  // exchange.
  CTlsSession* m_pTls = nullptr;
  std::uint64_t m_nTlsDeadline = 0;
  CLogFile m_log;
  CCriticalSection m_lock;

  friend class CServerThread;
};
