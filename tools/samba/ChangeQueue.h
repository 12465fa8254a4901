// The domain controller's queue of password changes to forward: the sync
// hook adds each change the directory reports, the client daemon sends them
// to the controllers in the order they came and removes each one a
// controller has accepted.
//
// The queue is a sealed journal (support/Journal.h) at the configured path,
// with its key in the file beside it (PATH.key, made at the first use, mode
// 0600, this account's; platform/Seal.h). What is on the disk is sealed: the
// password never reaches it in the clear. A change that Add has acknowledged
// survives a kill of either process at any moment; a removal that a kill
// interrupts leaves the change queued, so that it is sent once more.
//
// Two processes share it, each for short moments: a session holds the lock
// file beside it (PATH.lock) from Open to Close, and opening waits for the
// other process's session within a limit. Nobody holds the queue while
// talking to a controller.
//
// When the last change has been removed, the journal is written afresh
// (empty), so that no sealed password stays on the disk longer than its
// change is queued; a journal that has grown well beyond its live changes is
// compacted the same way.
//
// Thread safety: none; one thread of one process uses one CChangeQueue.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "platform/CString.h"
#include "platform/File.h"
#include "platform/Seal.h"
#include "platform/Types.h"
#include "support/Journal.h"

struct CQueuedChange {
  std::uint64_t nId = 0;  // given by Add, increasing
  CString strUser;        // the account
  CString strSystem;      // its domain
  CString strPassword;    // the new password
  bool bChange = true;    // a change by the user (false: a set)
  std::int64_t nTime = 0;  // when the change was queued (seconds since 1970)

  CQueuedChange() = default;
  CQueuedChange(const CQueuedChange&) = default;
  CQueuedChange& operator=(const CQueuedChange&) = default;
  ~CQueuedChange() { strPassword.Wipe(); }
};

class CChangeQueue {
 public:
  explicit CChangeQueue(const CString& strPath);
  ~CChangeQueue();
  CChangeQueue(const CChangeQueue&) = delete;
  CChangeQueue& operator=(const CChangeQueue&) = delete;

  // Takes the lock (waiting at most dwWaitMs for the other process), opens
  // the journal and reads the queued changes. strReport says what a damaged
  // journal lost (empty when it was whole). FALSE with the reason when the
  // lock was not had in time or the journal or its key cannot be used.
  BOOL Open(DWORD dwWaitMs, CString& strReport, CString& strError);
  // Ends the session: the journal and the lock are released.
  void Close();
  bool IsOpen() const { return m_journal != nullptr; }

  // Queues a change (its nId is given here); TRUE once it is on the disk.
  BOOL Add(CQueuedChange change, CString& strError);
  // The changes, oldest first.
  const std::deque<CQueuedChange>& GetChanges() const { return m_changes; }
  // Removes the change with this id; TRUE once the removal is on the disk
  // (an id not queued is removed already).
  BOOL Remove(std::uint64_t nId, CString& strError);

  const CString& GetPath() const { return m_strPath; }

 private:
  BOOL Compact(CString& strError);

  CString m_strPath;
  CFile m_lock;
  std::unique_ptr<CJournal> m_journal;
  std::deque<CQueuedChange> m_changes;
  std::uint64_t m_nNextId = 1;
};
