// CServerThread: the listener. It owns the listening socket, the server
// thread and every accepted connection.
//
// StartServer binds the port, listens and starts the server thread, which
// runs the database initialisation and then loops: each accepted client gets a
// CConnection with a thread of its own; five seconds without a client run a
// retry pass. CloseListenSocket ends the loop at once (the socket is shut
// down under the waiting thread). The destructor ends the server thread and
// waits for every connection thread, whose sockets it shuts down first so
// that a client that never sends cannot hold it.
//
// Threads: StartServer, CloseListenSocket, LiveThreadCount and the destructor
// belong to the thread that created the object (the service thread); the
// connection lists are shared with the connection threads under the server
// lock, which is held only for list operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <thread>
#include <vector>
#include <unordered_map>

#include "listener/RepeatedReport.h"
#include "platform/Socket.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/Types.h"

class CAllowedClients;
class CConnection;
class CRetryWorker;
struct CAcceptedRequest;

// The connection counter: process-wide, 100 at start; every connection (and
// every retry pass's log) takes the next value, 101 to 9000.
DWORD NextConnectionNumber();
// Sets the counter (tests use it to reach the wrap at 9000).
void SetConnectionCounter(DWORD dwValue);

class CServerThread {
 public:
  // Connections served at once unless "Settings m_nMaxConnections" says
  // otherwise, and from one client address unless "Settings
  // m_nMaxConnectionsPerAddress" does. Only clients whose address is
  // allowed count: a client that is not allowed gets its refusal within a
  // limit of its own (kMaxRefusedConnections at once, from all such
  // addresses together), so that a flood of them never turns an allowed
  // client away. Past a limit a new client is closed at once, with one log
  // line a minute saying how many were.
  static constexpr DWORD kDefaultMaxConnections = 10000;
  static constexpr DWORD kDefaultMaxConnectionsPerAddress = 2000;
  static constexpr DWORD kMaxRefusedConnections = 64;

  // Takes the port (the "port" start-up option; its low 16 bits count, 0
  // lets the system choose) and starts the socket library ("WinSock startup
  // failure." on the main log when that fails).
  explicit CServerThread(UINT nPort);
  ~CServerThread();
  CServerThread(const CServerThread&) = delete;
  CServerThread& operator=(const CServerThread&) = delete;

  // Creates, binds and checks the listening socket. 1 on success.
  BOOL CreateSocket();
  // Puts the socket into the listening state; 0 on success.
  int Listen();
  // CreateSocket and Listen, then the server thread; waits until it has run
  // the database initialisation and serves, or has ended. Returns 1 when the
  // server thread serves.
  BOOL StartServer();
  // Closes the listening socket for clients: a server thread waiting on it
  // ends its loop at once. The descriptor is released by the destructor.
  void CloseListenSocket();
  // Number of connections whose threads are running.
  int LiveThreadCount();
  // For the stop, once the connections' time is up: every script run in
  // progress is ended and the sockets of the live connections are shut
  // down, so that their threads finish at once.
  void EndConnections();

  // The port the socket is bound to (the system's choice when configured 0);
  // 0 before CreateSocket.
  UINT GetBoundPort() const { return m_nBoundPort; }
  BOOL IsRunning() const { return m_bRunning.load(); }
  // The address the socket listens on, as "A.B.C.D:port".
  CString GetListenAddressText() const;
  // Why StartServer failed, in one line naming the address and port and the
  // socket error; empty after a start that succeeded.
  const CString& GetStartFailure() const { return m_strStartFailure; }
  // Retry passes the server loop has run.
  DWORD GetRetryPassCount() const { return m_dwRetryPasses.load(); }
  // Whether the accepted requests kept from before the start have all been
  // forwarded again (or there were none).
  BOOL HasResumedAcceptedRequests() const { return m_bResumed.load(); }
  const SOCKET& GetListenSocket() const { return m_socket; }

 private:
  friend class CConnection;

  void ServerLoop();
  // Accepts the waiting client: into a CConnection with its thread, or,
  // at the connection limit, to close it at once. 0 on success, else the
  // WSA code of the failed accept or CConnection::kThreadStartFailed.
  int AcceptOne();
  // "Settings m_nMaxConnections", or the default.
  DWORD MaxConnections();
  // The server thread's copies of the limits and of the allowed clients,
  // and when they were read (at most once a second).
  void ReadLimits();
  DWORD m_dwCachedLimit = 0;
  DWORD m_dwCachedPerAddress = 0;
  std::unique_ptr<CAllowedClients> m_pCachedAllowed;
  std::uint64_t m_dwLimitReadAt = 0;
  // Which limit a new client from dwAddress meets, if any (under the lock).
  enum class Limit { kNone, kTotal, kPerAddress, kRefused };
  Limit LimitFor(DWORD dwAddress, bool bAllowed);
  void WriteTurnedAway(DWORD dwCount, DWORD dwLimit);
  void WritePerAddressTurnedAway(DWORD dwCount, DWORD dwLimit);
  void WriteRefusedTurnedAway(DWORD dwCount);
  void WriteAcceptFailures(DWORD dwCount);
  void WriteThreadFailures(DWORD dwCount);
  // Reports of counted occurrences whose minute has passed (every pass).
  void WriteDueReports();
  void RunDatabaseInitialisation();
  void RunRetryPass();
  void OpenRetryList();
  void StartRetryWorker();
  void ResumeAcceptedRequests(const std::vector<CAcceptedRequest>& requests);
  void DeleteFinished();
  // After a burst of connections has mostly ended: the free memory of the
  // heap goes back to the system (server thread).
  void ReleaseMemoryAfterBurst();
  static constexpr int kBurstConnections = 64;
  // A failed accept or thread start that concerns one client or passes
  // with time, after which the loop goes on; and its report, at most one a
  // minute.
  static bool IsTransientStartFailure(int nError);
  void ReportStartFailure(int nError);
  // Connection threads: list bookkeeping.
  void AddLive(CConnection* pConnection);
  void RemoveLive(CConnection* pConnection);
  void MoveToFinished(CConnection* pConnection);

  SOCKET m_socket;
  std::list<CConnection*> m_liveList;
  std::list<CConnection*> m_finishedList;
  // Of the live list (under the lock): the allowed connections, the
  // refused ones, and the live connections of each address.
  DWORD m_dwLiveAllowed = 0;
  DWORD m_dwLiveRefused = 0;
  std::unordered_map<DWORD, DWORD> m_liveByAddress;
  void CountLive(const CConnection* pConnection, bool bAdd);
  BOOL m_bSocketLibrary = FALSE;
  WSADATA m_wsaData{};
  UINT m_nPort = 0;
  SOCKADDR_IN m_localAddress{};
  UINT m_nBoundPort = 0;
  CString m_strStartFailure;
  // Records the start failure of a socket call with the thread's last
  // socket error.
  void SetSocketStartFailure(const CString& strCall);
  CEvent m_threadSignal;
  std::atomic<BOOL> m_bRunning{FALSE};
  std::atomic<BOOL> m_bClosed{FALSE};
  CCriticalSection m_lock;
  std::thread m_thread;
  // Server thread only.
  CRepeatedReport m_turnedAway;
  CRepeatedReport m_perAddressTurnedAway;
  CRepeatedReport m_refusedTurnedAway;
  DWORD m_dwLastCrowdedAddress = 0;
  CRepeatedReport m_acceptFailures;
  CRepeatedReport m_threadFailures;
  int m_nLastAcceptError = 0;
  // Most connections live at once since the memory was last released.
  int m_nPeakLive = 0;
  // When the memory was released at the end of a burst, for the second
  // release once the threads that served it have ended; 0: none due.
  std::uint64_t m_nReleasedAt = 0;
  std::atomic<DWORD> m_dwRetryPasses{0};
  std::unique_ptr<CRetryWorker> m_pRetryWorker;
  // Forwards again, after a restart, the accepted requests whose deliveries
  // were never known; ended between requests by m_bStopResuming.
  CThread m_resumer;
  std::atomic<bool> m_bStopResuming{false};
  std::atomic<bool> m_bResumed{false};
};
