// The domain controller's queue of password changes to forward: the sync
// hook adds each change the directory reports, the client daemon sends them
// to the controllers in the order they came. It is the client library's
// queue (client/ClientQueue.h: a sealed journal at the configured path, its
// key in PATH.key), shared by two processes.
//
// The library's queue is held by one process while it is open. Here each
// process opens it only for a session, which holds the lock file beside it
// (PATH.lock) from Open to Close: opening waits for the other process's
// session within a limit. The hook's session is one Add; the daemon's is
// one Drain, so that a hook that comes while the daemon sends waits at most
// as long as that drain takes. The lock also covers the hook's state file
// (tools/samba/SyncState.h) and keeps a compaction of one process from
// meeting an open of the other.
//
// Thread safety: none; one thread of one process uses one CChangeQueue.
#pragma once

#include <memory>

#include "client/ClientQueue.h"
#include "platform/CString.h"
#include "platform/File.h"
#include "platform/Types.h"

class CChangeQueue {
 public:
  explicit CChangeQueue(const CString& strPath);
  ~CChangeQueue();
  CChangeQueue(const CChangeQueue&) = delete;
  CChangeQueue& operator=(const CChangeQueue&) = delete;

  // Takes the lock (waiting at most dwWaitMs for the other process) and
  // opens the queue. strReport says what a damaged journal lost (empty when
  // it was whole). FALSE with the reason when the lock was not had in time
  // or the queue or its key cannot be used.
  BOOL Open(DWORD dwWaitMs, CString& strReport, CString& strError);
  // Ends the session: the queue and the lock are released.
  void Close();
  bool IsOpen() const { return m_queue != nullptr; }
  // The open queue.
  CClientQueue& Queue() { return *m_queue; }

  const CString& GetPath() const { return m_strPath; }

 private:
  CString m_strPath;
  CFile m_lock;
  std::unique_ptr<CClientQueue> m_queue;
};
