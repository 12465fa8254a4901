// CAgentSession: one distribution to one agent. It connects, proves itself
// with the handshake ("MKAP"), asks the agent's platform, puts the
// platform's script together (common part, the site's custom part, the
// lines the main analysis wrote for this agent), sends it with the names of
// the files to use on the agent, has it run (unless in test mode), collects
// what the agent returns, logs all of it into the caller's log and
// disconnects.
//
// Time limits: connecting, the TCP connection and the handshake together,
// takes at most "Settings m_nAgentConnectTimeout" seconds (10 by default);
// every reply at most "Settings m_nAgentReplyTimeout" (300 by default: the
// reply to a run waits for the script), whole, from the request sent to the
// reply's last byte, however the agent spreads its bytes. A limit that runs
// out is reported with the socket error text of 10060 in the error text of
// the step that waited. AbortAll ends every session in progress at once
// (the stop of the controller).
//
// Security: no session key agreed means no session; after the handshake a
// reply that does not come in the session mode is refused, unless "Settings
// m_bAgentAllowPlainReplies" is 1 (a warning is logged then). The session is
// bound to its handshake (agent/Handshake.h) when the agent announces
// binding, and must be for the agents of "Settings
// strAgentsRequiringBinding". A reply to 16 or 15 with Status 0 fails the
// step, with the agent's Error text or a text naming Status 0; with Status
// 1 and an Error text, a bound agent (this project's, which uses Error only
// to refuse) fails the step too, while another agent's text is logged as a
// warning and the step stands. A bound agent's reply must carry the
// request's op code, and a reply that names a script file other than this
// session's is refused as recorded from another session. At most
// kMaxAgentLines lines and kMaxAgentBytes bytes of each list the agent
// returns are kept, with a line that tells what was left out. The dumps of
// the script and of what the agent returned are masked with every text of
// the mask list, wherever it stands.
//
// Waits: most of a session is waiting for the agent, so the work the next
// steps need is done in those waits: each key's two handshake ciphers while
// the agent answers the challenge, the key schedules of the session's next
// messages while it checks the responses (CAgentSocket), and request 16,
// for the platform the agent reported in its last session, put together
// while it answers the challenge and sealed while it answers request 22.
// Nothing of it goes out before its step; what turns out not to fit is made
// again and the rest wiped.
//
// Threads: a session belongs to the thread that made it; AbortAll may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "agent/AgentSocket.h"
#include "platform/CString.h"
#include "platform/Types.h"

class CLogFile;
class CRetryEntry;
class CAgentMessage;
class CAgentRequest;

class CAgentSession {
 public:
  static constexpr size_t kMaxAgentLines = 20000;
  static constexpr size_t kMaxAgentBytes = 4u << 20;

  // Makes the six file names from a time no earlier session of this process
  // was given ("CredFlow-%08X-%04X-<suffix>").
  explicit CAgentSession(const CRetryEntry& target);
  virtual ~CAgentSession();
  CAgentSession(const CAgentSession&) = delete;
  CAgentSession& operator=(const CAgentSession&) = delete;

  // TRUE when the agent took the script and, outside test mode, ran it;
  // strError is emptied then, and holds the reason otherwise.
  BOOL Distribute(CLogFile& log, BOOL bTestMode, const CStringArray& astrMasks, CString& strError);
  const CStringArray& GetScriptErrors() const { return m_astrScriptErrors; }
  const CStringArray& GetScriptOutput() const { return m_astrScriptOutput; }
  // Whether the last failure was at connecting or in the handshake: the
  // agent could not be reached or would not have this controller.
  BOOL FailedBeforeSession() const { return m_bFailedBeforeSession; }
  const CString& GetPlatformText() const { return m_strPlatform; }
  // Whether the handshake bound the session (see the file comment).
  BOOL IsBound() const { return m_bBound; }
  // The slot ("Key %u") of the key the handshake matched.
  UINT GetKeySlot() const { return m_nKeySlot; }

  // The start of a session only: connect, handshake and the platform
  // request, then disconnect. TRUE with the platform text; FALSE with the
  // error text. For checking that an agent answers and the keys match. The
  // log, when given, gets the lines a session writes up to there.
  BOOL Probe(CString& strError, CLogFile* pLog = nullptr);

  // Ends every session in progress in this process at once: their waits
  // fail and their sockets close. Sessions started afterwards run normally.
  static void AbortAll();

  // The steps (public for the tests); each sets the error text on FALSE.
  BOOL Connect(const CString& strAddress, int nPort);
  BOOL Authenticate(CAgentSocket& socket);
  // meanwhile, when given, runs while the agent answers.
  BOOL GetPlatform(const std::function<void()>& meanwhile = {});
  BOOL BuildBatch();
  // Sends the request that PrepareScriptRequest made (made now when none
  // was).
  BOOL SendScript();
  // Puts the script together for an agent of this type (the platform's
  // common and custom scripts and the entry's lines, and for Windows the
  // batch), and request 16 with it; Send seals it, or GetPlatform's wait
  // once the session texts are in.
  void PrepareScriptRequest(DWORD dwAgentType);
  BOOL ExecuteScript();

  const CString& GetErrorText() const { return m_strError; }
  const CStringArray& GetBatch() const { return m_astrBatch; }
  const CStringArray& GetScript() const { return m_astrScript; }
  const CString& GetFileName(int n) const { return m_astrFiles[n]; }

 private:
  // An exchange of a request after the handshake: the reply must be in the
  // session mode (see the file comment). strError gets the exchange's text.
  // meanwhile, when given, runs once the request is sent.
  BOOL Exchange(CAgentMessage& message, CString& strError, const std::function<void()>& meanwhile = {});
  // One exchange of the handshake: a failed exchange or a refusal (Status
  // 0) sets the "Access denied: " error text. meanwhile runs once the
  // request is sent, while the agent works on its answer.
  BOOL HandshakeExchange(CAgentMessage& message, CAgentSocket& socket, const std::function<void()>& meanwhile);
  // The exchange's error text; the 10060 text when a limit ran out; else
  // what went wrong with the reply (malformed, not deciphered, none).
  CString ExchangeError(const CAgentMessage& message, const CString& strExchange) const;
  // The Status, Error, op code and file name of a reply to 16 or 15; FALSE
  // with the reason when the step failed.
  BOOL CheckStepReply(const CAgentMessage& message, DWORD dwOp, CString& strReason);
  // The limits in milliseconds, read afresh.
  static DWORD ReplyLimit();
  // The wait of a handshake reply: the reply limit, or what is left of the
  // connect limit when that is less.
  DWORD HandshakeLimit() const;
  BOOL RequiresBinding() const;
  void CloseSocket();
  BOOL Steps(CLogFile& log, BOOL bTestMode, const CStringArray& astrMasks, const CString& strLabel);

  const CRetryEntry& m_target;
  CString m_astrFiles[6];
  CString m_strSending;
  CString m_strReceiving;
  CString m_strError;
  CString m_strPlatform;
  CStringArray m_astrBatch;
  CStringArray m_astrDosErrors;
  CStringArray m_astrDosOutput;
  CStringArray m_astrScript;
  CStringArray m_astrScriptErrors;
  CStringArray m_astrScriptOutput;
  DWORD m_dwOsFlags = 0;
  DWORD m_dwAgentType = 0;
  BOOL m_bBound = FALSE;
  UINT m_nKeySlot = 0;
  DWORD m_dwPeerAddress = 0;  // host byte order, once connected
  bool m_bConnectLimit = false;
  std::chrono::steady_clock::time_point m_connectEnd;
  // Warnings of an agent of the product family, for the log.
  CStringArray m_astrWarnings;

  // Request 16, put together for an agent of m_dwScriptType; the type the
  // agent reported in its last session (0: none known).
  std::unique_ptr<CAgentRequest> m_pScriptRequest;
  DWORD m_dwScriptType = 0;
  DWORD m_dwExpectedType = 0;
  std::unique_ptr<CAgentSocket> m_pSocket;
  BOOL m_bFailedBeforeSession = FALSE;
  // Set by AbortAll (under the registry's lock, with the socket's Abort).
  BOOL m_bAborted = FALSE;
  friend struct CSessionRegistry;
};
