// CServerThread: the listener. It owns the listening socket, the server
// thread and every accepted connection.
//
// StartServer binds the port and starts the server thread, which runs the
// database initialisation, listens and loops: each accepted client gets a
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
#include <list>
#include <memory>
#include <thread>

#include "platform/Socket.h"
#include "platform/Sync.h"
#include "platform/Types.h"

class CConnection;
class CRetryWorker;

// The connection counter: process-wide, 100 at start; every connection (and
// every retry pass's log) takes the next value, 101 to 9000.
DWORD NextConnectionNumber();
// Sets the counter (tests use it to reach the wrap at 9000).
void SetConnectionCounter(DWORD dwValue);

class CServerThread {
 public:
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
  // CreateSocket, then the server thread; waits until it listens or ends.
  // Returns 1 when the server thread listens.
  BOOL StartServer();
  // Closes the listening socket for clients: a server thread waiting on it
  // ends its loop at once. The descriptor is released by the destructor.
  void CloseListenSocket();
  // Number of connections whose threads are running.
  int LiveThreadCount();

  // The port the socket is bound to (the system's choice when configured 0);
  // 0 before CreateSocket.
  UINT GetBoundPort() const { return m_nBoundPort; }
  BOOL IsRunning() const { return m_bRunning.load(); }
  const SOCKET& GetListenSocket() const { return m_socket; }

 private:
  friend class CConnection;

  void ServerLoop();
  void RunDatabaseInitialisation();
  void RunRetryPass();
  void StartRetryWorker();
  void DeleteFinished();
  // A failed CConnection::Start that concerns one client or passes with
  // time, after which the loop goes on; and its report.
  static bool IsTransientStartFailure(int nError);
  void ReportStartFailure(int nError);
  // Connection threads: list bookkeeping.
  void AddLive(CConnection* pConnection);
  void RemoveLive(CConnection* pConnection);
  void MoveToFinished(CConnection* pConnection);

  SOCKET m_socket;
  std::list<CConnection*> m_liveList;
  std::list<CConnection*> m_finishedList;
  BOOL m_bSocketLibrary = FALSE;
  WSADATA m_wsaData{};
  UINT m_nPort = 0;
  SOCKADDR_IN m_localAddress{};
  UINT m_nBoundPort = 0;
  CEvent m_threadSignal;
  std::atomic<BOOL> m_bRunning{FALSE};
  std::atomic<BOOL> m_bClosed{FALSE};
  CCriticalSection m_lock;
  std::thread m_thread;
  std::unique_ptr<CRetryWorker> m_pRetryWorker;
};
