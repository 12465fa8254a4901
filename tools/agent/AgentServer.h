// The listening side of credflow-agent: accepts controller connections on
// its port, serves only the addresses of its allow list, and serves each
// accepted connection on a thread of its own (at most the configured number
// at once; one more is closed at once).
//
// Threads: Run belongs to one thread; Stop may be called from any thread and
// ends Run once every connection thread has ended (their sockets are shut
// down, so that their waits end at once; a script that is running is left
// to finish within its time limit).
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>

#include "listener/AllowedClients.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "tools/agent/AgentConnection.h"

class CAgentSocket;

class CAgentServer {
 public:
  // At most nMaxConnections at once, at most nMaxPerAddress of them from one
  // address: a peer that holds its connections open cannot keep the others
  // out.
  CAgentServer(const CAgentSetup& setup, const CAllowedClients& allowed, int nMaxConnections,
               int nMaxPerAddress = 1024);
  ~CAgentServer();
  CAgentServer(const CAgentServer&) = delete;
  CAgentServer& operator=(const CAgentServer&) = delete;

  // Binds and listens (dwAddress in host byte order, 0 for every address;
  // port 0 for any free one). FALSE with the reason in strError.
  BOOL Listen(DWORD dwAddress, int nPort, CString& strError);
  // The port listened on.
  int GetPort() const { return m_nPort; }
  // Accepts and serves until Stop.
  void Run();
  void Stop();

 private:
  struct CSlot {
    CThread thread;
    std::unique_ptr<CAgentSocket> socket;
    std::atomic<bool> bDone{false};
    DWORD dwAddress = 0;
  };
  void Reap(bool bAll);
  void Log(const CString& strText);

  const CAgentSetup& m_setup;
  const CAllowedClients& m_allowed;
  const int m_nMaxConnections;
  const int m_nMaxPerAddress;
  CSpareFolders m_spareFolders;
  SOCKET m_listener;
  int m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::mutex m_lock;  // m_slots against Stop
  std::list<CSlot> m_slots;
  int m_nNext = 0;
};
