// One controller connection of credflow-agent, from the first message to the
// close.
//
// The connection answers the handshake first: request 24 (the controller's
// challenge, answered with one response per key of the key file and the
// agent's own challenge from the system's random source), then request 25
// (the controller's responses to that challenge, checked against every key).
// Until both succeeded, any other request gets a refusal and the connection
// ends. Before the handshake a message may hold at most
// kMaxHandshakeMessageBytes, the whole handshake must be done within the
// handshake limit of the accept, and an address may start at most the
// configured number of handshakes a minute; each failed handshake is logged
// with its address.
//
// Replays: the session is bound to the handshake (agent/Handshake.h) when
// the controller announces binding, and a controller that does not is
// refused unless the setup allows it ("binding allow", for a controller of
// the product family). A bound session's messages decipher on no other
// connection. Bound or not, a request 16 whose file names carry a time that
// is not fresh (tools/agent/AgentGuards.h) is refused as a replay, and a
// request 15 runs only the script that a request 16 stored on the same
// connection, once.
//
// After the handshake every request must come in the session mode, and every
// reply goes out in it:
//   22  the type word (number 17 "Type")
//   16  the script lines (string list 9) stored under the script input name
//       (string 12) in a private folder of this connection; the names of the
//       output and errors files (strings 13 and 11) are kept for the run
//       and, for a Windows agent, the DOS batch lines (string list 2)
//       under the DOS input name (string 9), in the ANSI code page
//   15  the script stored on this connection run with Perl, at most the
//       script time limit, in a process group (a job object on Windows) of
//       its own that is ended at the limit; its output (string list 10) and
//       error lines (string list 8) come back, and the script's files are
//       deleted. With a batch stored, the command interpreter runs the
//       batch, which runs Perl; the batch's own output and error lines
//       (string lists 3 and 1, from the DOS output and errors names,
//       strings 10 and 8) come back as well
// A refusal is Status 0 with the reason in string 7 "Error" (for 15 also as
// an error line). File names from the controller are names only: one with
// "/", "\\", ":", "..", a control character, or none at all is refused.
//
// Every message from the controller must be whole within the idle limit of
// the end of the last reply, however it spreads its bytes. Scripts run under
// the process tree guard (platform/ProcessTree.h) when the setup names one:
// whatever the script starts is ended with it, and every file it writes is
// bounded. The working folder is used only through an open handle
// (platform/FolderHandle.h). The log gets a line for each request and its
// outcome, never a key, a session text or a script line.
//
// Each reply goes out before the request's log line is written. While the
// controller checks the answer to its challenge, the connection makes the
// key schedules of the session's first requests and replies ahead
// (CAgentSocket), taking the first key of each side to be the one agreed;
// when another is, they are made again from it.
//
// Threads: a connection belongs to the thread that serves it; the setup is
// shared read-only between connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/HandshakeLabels.h"
#include "agent/SecurityKeyStore.h"
#include "crypto/FingerprintSalt.h"
#include "platform/CString.h"
#include "platform/FolderHandle.h"
#include "platform/Types.h"
#include "tools/agent/AccountRules.h"
#include "tools/agent/AgentGuards.h"

class CAgentMessage;
class CAgentSocket;

// What every connection of one agent shares.
struct CAgentShared;
struct CAgentSetup {
  CString strKeyFile;
  DWORD dwType = 0x8004;
  DWORD dwScriptTimeoutMs = 60000;
  DWORD dwIdleTimeoutMs = 60000;
  DWORD dwHandshakeTimeoutMs = 10000;
  DWORD dwFailedHandshakes = 30;
  DWORD dwFreshnessWindowMs = 600000;
  bool bRequireBinding = true;
  CString strWorkDir;  // a private folder
  CString strPerl;     // the interpreter's full path
  // Whether scripts run under the guard of their process tree
  // (CProcess::SetProcessTreeGuard, with the script's time limit and the
  // file bound below).
  bool bGuardTree = false;
  // The most any file of a script run may hold.
  std::uint64_t nMaxFileBytes = 16u << 20;
  CFingerprintSalts salts;
  CHandshakeLabels labels;
  CAccountRules accounts;
  // What the connections of this setup share (made with it).
  std::shared_ptr<CAgentShared> pShared;
  CAgentSetup();
};

// The working folder, opened once (platform/FolderHandle.h), and the
// guards every connection of a setup shares.
struct CAgentShared {
  CHandshakeRate rate;
  CFreshness freshness;
  std::mutex lock;
  bool bOpened = false;
  CFolderHandle workFolder;
  CString strOpenError;
  // The working folder; null with the reason when it cannot be opened.
  const CFolderHandle* WorkFolder(const CString& strPath, CString& strError);
};

// The keys of a key file: one key text per line, in slot order; lines
// starting with "#" and empty lines are skipped. The file must be private
// (platform/PrivateFile.h). FALSE with the reason in strError; a file without
// keys is an error too.
BOOL ReadKeyFile(const CString& strPath, CKeyTexts& keys, CString& strError);

// TRUE when the text can name a file of the working folder: not empty, not
// ".", no "/", "\\" or ":", no "..", no control character, at most 255
// bytes in UTF-8.
bool IsPlainFileName(const CString& strName);

// Emptied private folders of ended connections, for later connections:
// making a folder and removing it again costs more than the rest of a short
// session (removing one frees its block, which the file system may discard
// at once). Only a folder where no script ran comes back, emptied; a script
// may leave files, folders or processes behind, so its folder is removed.
// Any thread may use it.
class CSpareFolders {
 public:
  explicit CSpareFolders(size_t nMax) : m_nMax(nMax) {}
  // Removes the folders it holds.
  ~CSpareFolders() { RemoveAll(); }
  CSpareFolders(const CSpareFolders&) = delete;
  CSpareFolders& operator=(const CSpareFolders&) = delete;

  // A kept folder, when there is one.
  bool Take(CFolderHandle& folder);
  // Empties the folder and keeps it; when it cannot be emptied or enough are
  // kept, it is removed from parent, which must outlive this object.
  void Give(CFolderHandle&& folder, const CFolderHandle& parent);
  void RemoveAll();

 private:
  struct CEntry {
    CFolderHandle folder;
    const CFolderHandle* pParent;
  };
  const size_t m_nMax;
  std::mutex m_lock;
  std::vector<CEntry> m_folders;
};

class CAgentConnection {
 public:
  // The agent's challenge length and the largest one it takes.
  static constexpr size_t kChallengeBytes = 64;
  static constexpr size_t kMaxChallengeBytes = 4096;
  // The largest message taken before the handshake succeeded.
  static constexpr LONG kMaxHandshakeMessageBytes = 16384;
  // The most of each script stream that comes back.
  static constexpr size_t kMaxStreamBytes = 4u << 20;

  // pSpare, when given, lends the connection a folder and takes it back.
  CAgentConnection(const CAgentSetup& setup, int nNumber, const CString& strPeer, CSpareFolders* pSpare = nullptr);
  // Removes the connection's folder and everything in it (or gives it back
  // emptied, see CSpareFolders).
  ~CAgentConnection();
  CAgentConnection(const CAgentConnection&) = delete;
  CAgentConnection& operator=(const CAgentConnection&) = delete;

  // Serves the connection until the controller closes it, a wait runs out,
  // a message is refused for good, or the socket is aborted; then closes it
  // and removes its folder.
  void Serve(CAgentSocket& socket);

  bool IsSecured() const { return m_state == State::kSecured; }
  bool IsBound() const { return m_bBound; }
  // Scripts this connection ran (for the tests).
  int GetRuns() const { return m_nRuns; }

 private:
  enum class State { kFresh, kChallenged, kSecured };

  // Each handles one request and sends its reply; false ends the connection.
  bool Handle(CAgentSocket& socket, const CAgentMessage& request, DWORD dwOp);
  bool HandleChallenge(CAgentSocket& socket, const CAgentMessage& request);
  bool HandleResponse(CAgentSocket& socket, const CAgentMessage& request);
  bool HandlePlatform(CAgentSocket& socket);
  bool HandleStore(CAgentSocket& socket, const CAgentMessage& request);
  bool HandleRun(CAgentSocket& socket, const CAgentMessage& request);
  // Sends Status 0 with the reason and logs the refusal.
  bool Refuse(CAgentSocket& socket, DWORD dwOp, const CString& strReason, bool bKeep);
  // Sends the reply, then logs strLine (when given): the controller does
  // not wait for the log.
  bool SendReply(CAgentSocket& socket, CAgentMessage& reply, const CString& strLine = CString());
  int ReplyMode() const;
  bool EnsureFolder(CString& strError);
  // The session texts of the keys given (from 1) for sending and receiving.
  void SessionTexts(size_t nSendKey, size_t nReceiveKey, CString& strSending, CString& strReceiving) const;
  // The schedules of the session's first messages made ahead (see
  // CAgentSocket), from these keys' texts, or from the texts given.
  void PrepareSession(CAgentSocket& socket, size_t nSendKey, size_t nReceiveKey);
  void PrepareSchedules(CAgentSocket& socket, const CString& strSending, const CString& strReceiving);
  void Log(const CString& strText);
  // Why Receive failed, for the log.
  CString ReceiveFailure(const CAgentSocket& socket, const CAgentMessage& request) const;
  void ForgetHandshake();
  // Removes the connection's folder with whatever it holds.
  void RemoveFolder();

  const CAgentSetup& m_setup;
  CSpareFolders* const m_pSpare;
  const int m_nNumber;
  const CString m_strPeer;
  State m_state = State::kFresh;
  const DWORD m_dwPeerAddress;     // host byte order
  CKeyTexts m_keys;                // from request 24 to request 25
  std::vector<BYTE> m_challenge;   // the agent's own, until request 25
  // The controller's challenge and key block, for a bound session's texts.
  std::vector<BYTE> m_theirChallenge, m_keyBlock;
  bool m_bBound = false;
  bool m_bConnectionLogged = false;  // "Connection from" written
  bool m_bAnswered = false;        // a request 24 got its responses
  UINT m_nKey = 0;                 // the key matched, from 0 in file order
  // The response each key gives to the agent's challenge, worked out while
  // the controller makes its own; until request 25.
  std::vector<std::vector<BYTE>> m_expected;
  CFolderHandle m_folder;          // the private folder, once made
  CString m_strStoredInput;        // the script stored by request 16
  CString m_strStoredBatch;        // and the batch that runs it, if one came
  int m_nRuns = 0;
};
