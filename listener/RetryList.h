// The retry list: every delivery of an accepted password change to an agent,
// from the moment it is known until the agent has it, and the request itself
// until its deliveries are known.
//
// Road of a change:
//   1. Accept (connection thread, just before the "accepted" reply): the
//      request takes the next sequence number of the process and is kept.
//   2. Plan (after the main analysis chose the agents): one entry per agent
//      is kept, each for its triple (agent address, agent port, user name),
//      before the first attempt. The request is then resolved: a restart
//      from here on has the entries, not the request.
//   3. The attempt: a success removes the entry, a failure updates it (or
//      removes it when retries are off); the retry pass (RunPass) works what
//      is left.
// A request kept but never planned (the controller stopped in between) is
// handed out again after a restart (TakePendingRequests), and its main
// analysis runs again under its own sequence number.
//
// Order: for each triple, nothing with a lower sequence number is delivered
// after one with a higher number was queued or delivered. A plan that finds
// a newer entry for its triple (queued, in flight or done) drops its own with
// a line; one that finds an older entry queued replaces it in the same
// record. Deliveries of one triple are made one at a time (CDeliveryClaim);
// nobody waits for a claim: a newer entry whose triple is in flight stays
// queued, and when the delivery in flight ends the retry pass is woken for
// it (SetWaker).
//
// Keeping: in a sealed journal (support/Journal.h) in the data folder,
// "retry-list.journal", under the random key "retry-list.key" beside it.
// Every change is one record, written before the change is acted on; the
// journal is compacted when it has grown well beyond the list. A list kept in
// a file of the former format ("retry-list.dat") is read once and rewritten.
// A record that cannot be written leaves the list marked unkept: the entries
// it carried are not attempted, and every later change and every pass try to
// write the whole list again. The product key value "Retry-In-Memory-Only"
// set to 1 keeps the list in memory only.
//
// Passes: entries of different agents (address and port) are attempted side
// by side, at most kPassWorkers at a time; the entries of one agent one
// after another, so that an agent that hangs delays only its own entries.
//
// Locking: one lock guards the list, its journal and the claims; it is held
// around list operations and journal writes, never while an agent is served.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/CString.h"
#include "platform/Seal.h"

class CLogFile;
class CJournal;

// An agent record: made by the agent selection for each chosen agent, and,
// copied with the request's user name and mask list, the entry of the retry
// list. Times are seconds since 1970.
class CRetryEntry {
 public:
  CRetryEntry() = default;
  CRetryEntry(const CRetryEntry&) = default;
  CRetryEntry& operator=(const CRetryEntry&) = default;
  // Wipes the texts that carry the password.
  ~CRetryEntry();

  CString m_strAddress;
  CString m_strLabel;
  CStringArray m_astrMasks;
  CString m_strUserName;
  CStringArray m_astrScript;
  std::int64_t m_tLastAttempt = 0;
  std::int64_t m_tQueued = 0;
  int m_nPort = 0;
  // The sequence number of the request it delivers.
  std::uint64_t m_nSequence = 0;
};

// What one delivery attempt gave.
struct CRetryOutcome {
  BOOL bDelivered = FALSE;
  // The agent could not be reached or refused the handshake: the pass
  // leaves this address and port's other entries for a later pass.
  BOOL bUnreachable = FALSE;
  CString strError;
  CStringArray astrScriptErrors;
  CStringArray astrScriptOutput;
};

// Serves one entry: an agent session for it, outside test mode. Deliver may
// run on several threads at once (one per agent); Abort may be called from
// another thread to end the attempts in flight at once.
class CRetryDeliverer {
 public:
  virtual ~CRetryDeliverer() = default;
  virtual CRetryOutcome Deliver(const CRetryEntry& entry, CLogFile& log) = 0;
  virtual void Abort() {}
};

// An accepted forwarding request: its fields, kept until its deliveries are
// planned. The password is wiped with the object.
struct CAcceptedRequest {
  CAcceptedRequest() = default;
  CAcceptedRequest(const CAcceptedRequest&) = default;
  ~CAcceptedRequest() { strPassword.Wipe(); }

  std::uint64_t nSequence = 0;
  std::int64_t tAccepted = 0;
  CString strSystem, strUserName, strPassword, strTimestamp, strHostName, strHostUser, strHostType;
};

// Where the list is kept: the journal, its key, and the file of the former
// format that is read once.
struct CRetryStore {
  CString strJournalPath;
  CSealKey key;
  CString strLegacyPath;     // empty: none is looked for
  std::string strLegacyKey;  // the Blowfish key of the former file
  ~CRetryStore();
};

class CRetryList {
 public:
  using Clock = std::function<std::int64_t()>;
  // At most this many agents are attempted side by side in one pass.
  static constexpr size_t kPassWorkers = 8;

  // An empty clock reads the system time.
  explicit CRetryList(Clock clock = Clock());
  ~CRetryList();
  CRetryList(const CRetryList&) = delete;
  CRetryList& operator=(const CRetryList&) = delete;

  // Keeps the list in the store from now on: replays its journal (and reads
  // a file of the former format once), and logs "Retry list: %d entries
  // restored from %s" on the main log, or the problem. Restored entries are
  // due at the first pass. nullptr: memory only. bKeepInFile FALSE: what
  // the store holds is taken into memory and its files are removed (the list
  // is kept in memory only from now on).
  void SetStore(std::unique_ptr<CRetryStore> pStore, BOOL bKeepInFile = TRUE);
  // Drops every entry, request and sequence record, and the store (tests).
  void Reset();
  // Whether a journal keeps the list (else it lives in memory only).
  bool IsKept();

  // --- Requests
  // Takes the next sequence number for the request and keeps it. FALSE with
  // the reason when the list is kept in a file and the request could not be
  // written to it: the caller must not promise the delivery.
  BOOL Accept(CAcceptedRequest& request, CString& strError);
  // The request delivers nothing (its reply was not sent, or its main
  // analysis chose no agent).
  void Resolve(std::uint64_t nSequence);
  // The requests kept but never planned, in the order of their numbers; they
  // stay kept until planned or resolved.
  std::vector<CAcceptedRequest> TakePendingRequests();

  // --- Distribution
  struct CPlanned {
    enum Kind {
      kDeliver,     // the entry nEntry is kept: attempt it
      kSuperseded,  // a newer change for the triple is queued or delivered
      kUnkept,      // the entry could not be written: it waits in memory
    } kind = kDeliver;
    std::uint64_t nEntry = 0;
    int nReplaced = 0;  // older entries of its triple this one replaced
  };
  // Makes and keeps the entries of request nSequence (0: a sequence number
  // taken now, for a request that was not kept), one per agent, with the
  // user name and masks, replacing the older entries of their triples, and
  // resolves the request.
  std::vector<CPlanned> Plan(std::uint64_t nSequence, const CString& strUserName, const CStringArray& masks,
                             const std::vector<const CRetryEntry*>& agents);

  // The right to deliver one entry: its triple is in flight until the claim
  // ends (Finish, or its destruction, which leaves the entry as it is).
  class CDeliveryClaim {
   public:
    enum State { kHeld, kGone, kBusy };
    CDeliveryClaim() = default;
    ~CDeliveryClaim();
    CDeliveryClaim(CDeliveryClaim&& o) noexcept;
    CDeliveryClaim& operator=(CDeliveryClaim&& o) noexcept;
    bool IsHeld() const { return m_pList != nullptr; }
    State GetState() const { return m_state; }
    // A copy of the entry taken with the claim.
    const CRetryEntry& Entry() const { return *m_pEntry; }

   private:
    friend class CRetryList;
    void Release();
    CRetryList* m_pList = nullptr;
    State m_state = kGone;
    std::uint64_t m_nEntry = 0;
    std::unique_ptr<CRetryEntry> m_pEntry;
  };
  // kGone when the entry is no longer queued (a newer one replaced it, or
  // it was delivered), kBusy when another delivery of its triple is still in
  // flight after bWait's wait (at most GetClaimWait; the entry then stays
  // queued for the pass, which the end of that delivery wakes). A wait ends
  // as soon as a newer change replaces the entry: only the newest change of
  // a triple ever waits.
  CDeliveryClaim Claim(std::uint64_t nEntry, bool bWait = false);
  std::chrono::milliseconds GetClaimWait();
  // The longest wait of a claim (tests; kClaimWait by default).
  void SetClaimWait(std::chrono::milliseconds wait);
  static constexpr std::chrono::milliseconds kClaimWait{5000};
  // Ends the claim with the attempt's outcome: delivered entries leave the
  // list; failed ones get their last attempt (now) when bKeep, else leave.
  void Finish(CDeliveryClaim& claim, BOOL bDelivered, BOOL bKeep);

  // While held, passes do nothing: after a restart, until the requests kept
  // from before it are forwarded again, so that no entry restored from the
  // file goes out before a newer request of its triple is planned anew.
  void HoldPasses(bool bHold);

  // Called (outside the lock) when an entry waits behind a delivery that
  // has just ended: the server wakes its retry pass.
  void SetWaker(std::function<void()> waker);

  // Appends a failed delivery as the distribution does (a new sequence
  // number, replacing older entries of its triple), with its times as given
  // (tests and the pass's own tests).
  void Queue(std::unique_ptr<CRetryEntry> pEntry, CLogFile& log);

  // Queue for many entries at once, written to the journal in one step
  // (the benchmarks fill long lists so).
  void QueueAll(std::vector<std::unique_ptr<CRetryEntry>> entries);

  size_t GetCount();
  // The number of entries and when the oldest was queued (Unix time; 0
  // with none), for the status file.
  void GetFigures(size_t& nEntries, std::int64_t& tOldest);
  // Copies of the entries, first to last.
  std::vector<CRetryEntry> Snapshot();
  // The last sequence number taken.
  std::uint64_t GetLastSequence();

  // One pass (see the file comment). pStop, when set during the pass, ends it
  // between attempts. Registry values are read through the product key.
  void RunPass(CRetryDeliverer& deliverer, const std::atomic<bool>* pStop = nullptr);

  std::int64_t Now() const;
  // Replaces the clock (tests; an empty one reads the system time).
  void SetClock(Clock clock);

  // Reads a journal as credflow-admin lists it, without changing it: the
  // entries kept, first to last. 1 when read, 0 when there is none, -1 with
  // the reason in strReport.
  // The list that a journal's records make, replayed in order (ReadKept's
  // second half; the fuzz target's too). Records it cannot read change
  // nothing.
  static void Replay(std::vector<std::string>& records, std::vector<CRetryEntry>& entries, size_t* pnPending);
  // *pnPending: the accepted requests whose deliveries are not known yet.
  static int ReadKept(const CString& strPath, const CSealKey& key, std::vector<CRetryEntry>& entries,
                      CString& strReport, size_t* pnPending = nullptr);

 private:
  using Triple = std::tuple<std::u16string, int, std::u16string>;
  struct CItem {
    std::uint64_t id = 0;
    std::unique_ptr<CRetryEntry> pEntry;
    bool bAttempted = false;  // failed at least once since it was queued (or restored)
    bool bOwned = false;      // its distribution attempts it itself
    bool bKept = true;        // the journal holds it
  };
  static Triple TripleOf(const CRetryEntry& e);

  // All under m_lock.
  std::list<CItem>::iterator FindLocked(std::uint64_t id);
  CItem& AddLocked(std::uint64_t id, std::unique_ptr<CRetryEntry> pEntry);
  void RemoveLocked(std::list<CItem>::iterator it);
  // Writes the record; on failure marks the list unkept and logs once.
  // bFlush false for records whose loss in a crash only repeats work (a
  // delivery done, an attempt's time): they reach the disk with the next
  // record that must.
  bool WriteLocked(const std::string& record, bool bFlush = true);
  // Writes the whole list anew when it is unkept or the journal has grown
  // well beyond it.
  void MaintainLocked(bool bForce = false);
  void ApplyRecordLocked(const std::string& record);
  void SnapshotRecordsLocked(std::vector<std::string>& records);
  void ReleaseClaim(std::uint64_t nEntry, const Triple& triple, bool bWake);
  void LoadLegacyLocked(const CRetryStore& store, CString& strReport);
  void WriteListing(CLogFile& log, int nPosition, const CRetryEntry& entry);
  // Sets the last attempt of queued entries to now.
  void MarkAttempted(const std::vector<std::uint64_t>& ids);
  void Clear();

  Clock m_clock;
  std::mutex m_lock;
  std::list<CItem> m_items;
  std::unordered_map<std::uint64_t, std::list<CItem>::iterator> m_index;
  // The newest sequence number queued or delivered for each triple, and the
  // entry queued for it, if any.
  std::map<Triple, std::uint64_t> m_newest;
  std::map<Triple, std::uint64_t> m_queued;
  std::set<Triple> m_inFlight;
  // Signalled when a claim ends or an entry is replaced.
  std::condition_variable m_claimFree;
  std::chrono::milliseconds m_claimWait = kClaimWait;
  std::map<std::uint64_t, CAcceptedRequest> m_pending;
  std::uint64_t m_nLastSequence = 0;
  std::uint64_t m_nNextId = 1;

  std::unique_ptr<CJournal> m_pJournal;
  CString m_strJournalPath;
  bool m_bUnkept = false;  // a change could not be written
  bool m_bHoldPasses = false;
  bool m_bReported = false;  // the failure was logged

  std::function<void()> m_waker;
};

// The process-wide retry list.
CRetryList& GetRetryList();

// The retry files: the journal and its key in the data folder (see
// platform/DataFolder.h), and the former file it replaces.
constexpr const char16_t* kRetryJournalName = u"retry-list.journal";
constexpr const char16_t* kRetryKeyName = u"retry-list.key";
constexpr const char16_t* kRetryLegacyName = u"retry-list.dat";
// The key set of the former file's key, derived from this machine's identity.
constexpr const char16_t* kRetryKeySet = u"KOR\\CredFlow Retry List";
// The product key value that keeps the list in memory only when 1.
constexpr const char16_t* kRetryInMemoryValue = u"Retry-In-Memory-Only";
// The journal's path; FALSE with the reason when there is no data folder.
BOOL RetryJournalPath(CString& strPath, CString& strError);
// The store of this machine's retry list, its key made at first use when
// bCreateKey; nullptr, with the reason in *pstrProblem, when the list is
// kept in memory only (unless bEvenInMemoryOnly) or no key could be had.
std::unique_ptr<CRetryStore> MakeRetryStore(CString* pstrProblem, bool bCreateKey = true,
                                            bool bEvenInMemoryOnly = false);

// The former file's format (read once, then replaced by the journal);
// Encode is kept for the tests and the migration's own test.
namespace legacyretry {
std::string Encode(const std::vector<const CRetryEntry*>& entries, const std::string& strKey);
// FALSE when the bytes are not a retry file enciphered under strKey.
BOOL Decode(const std::string& bytes, const std::string& strKey, std::vector<std::unique_ptr<CRetryEntry>>& entries);
}  // namespace legacyretry

// Runs the retry passes on a thread of its own: Wake (from the server loop's
// idle time-out, or from the list's waker) starts a pass unless one is
// running, and then another after it. Stop ends the pass in progress between
// attempts, aborts the attempts in flight and waits for the thread.
class CRetryWorker {
 public:
  CRetryWorker(CRetryList& list, std::unique_ptr<CRetryDeliverer> pDeliverer);
  ~CRetryWorker();
  CRetryWorker(const CRetryWorker&) = delete;
  CRetryWorker& operator=(const CRetryWorker&) = delete;

  BOOL Start();
  void Wake();
  void Stop();
  // Passes completed (tests).
  std::uint64_t GetPassCount() const { return m_passes.load(); }

 private:
  void Body();

  CRetryList& m_list;
  std::unique_ptr<CRetryDeliverer> m_pDeliverer;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_bWoken = false;
  std::atomic<bool> m_bStop{false};
  std::atomic<std::uint64_t> m_passes{0};
  std::unique_ptr<std::thread> m_pThread;
};
