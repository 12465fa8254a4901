// CClientQueue: a client's durable queue of asynchronous forwards, kept
// until a controller has answered them.
//
// A client that learns of a password change when no controller answers (or
// that forwards asynchronously, as the Samba hooks and the Windows filter
// do) adds the request here; Add returns once the request is on the disk.
// Drain sends the queued requests in the order added, and removes each one
// once a controller has answered it, accepted or rejected alike (a
// rejection is the controller's decision; sending it again would not
// change it). A request that no controller answers stays, with the ones
// after it, for the next Drain.
//
// The file is a sealed append-only journal (support/Journal.h) under a key
// of its own (platform/Seal.h), mode 0600: the passwords in it are never on
// the disk in the clear, and a record changed, moved or copied from another
// queue does not open. Every step is a record flushed before the call
// returns, so a kill at any moment loses no request that Add acknowledged
// and sends none again that a removal recorded. The one window: a kill
// after a controller accepted a request and before its removal was recorded
// sends that request once more at the next Drain.
//
// Thread safety: the calls may come from several threads of one process
// (a lock serialises them; Drain holds it only between sends). The file is
// held exclusively while the queue is open: one process owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "client/ControllerClient.h"
#include "client/NotifyRequest.h"
#include "platform/CString.h"
#include "platform/Seal.h"
#include "platform/Types.h"

class CJournal;

class CClientQueue {
 public:
  // strPath: the queue's file; strKeyPath: its key file (made when missing).
  CClientQueue(const CString& strPath, const CString& strKeyPath);
  ~CClientQueue();
  CClientQueue(const CClientQueue&) = delete;
  CClientQueue& operator=(const CClientQueue&) = delete;

  // Opens the queue and reads what it holds. strReport says what was
  // dropped or set aside (a torn tail, damage), else it is empty. FALSE with
  // the reason when the key or the file cannot be used.
  BOOL Open(CString& strReport, CString& strError);

  // Queues a request, on the disk before it returns; its number in *pnId.
  BOOL Add(const CNotifyRequest& request, std::uint64_t* pnId, CString& strError);

  // What Drain says of each request it sent: its number, the outcome, the
  // reply's text (or the reason nothing answered).
  using Report = std::function<void(std::uint64_t nId, const CNotifyRequest& request, NotifyOutcome outcome,
                                    const CString& strText)>;

  // Sends the queued requests in order through the client until one gets
  // no reply; the count answered and removed. A removal that cannot be
  // recorded stops the drain, with the reason in strError.
  size_t Drain(CControllerClient& client, const Report& report, CString& strError);

  size_t GetCount() const;

 private:
  BOOL RemoveLocked(std::uint64_t nId, CString& strError);
  BOOL CompactLocked(CString& strError);

  CString m_strPath;
  CString m_strKeyPath;
  std::unique_ptr<CJournal> m_pJournal;
  mutable std::mutex m_lock;
  std::map<std::uint64_t, CNotifyRequest> m_entries;
  std::uint64_t m_nNextId = 1;
};
