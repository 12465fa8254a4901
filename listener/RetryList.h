// The retry list: deliveries to agents that failed and are tried again.
//
// The distribution queues a CRetryEntry when an agent could not be served;
// the retry pass (RunRetryPass, on a thread of its own, woken by the server
// loop's idle time-out) delivers the entries that are due, gives up those
// that waited too long, and obeys the two request values "Retry-Show-Status"
// and "Retry-Clear-List" of the product key. Each pass and each listing is
// logged in a numbered block.
//
// Order of passwords: for one agent address and user name, deliveries are
// made one at a time (CDeliveryClaim), and every delivery made outside test
// mode removes the entries queued for that address and user before it is
// sent. A retry attempt that is in flight when a newer delivery starts is
// finished first; its entry is then gone, so an older password can never
// reach an agent after a newer one.
//
// Keeping: the list is kept in a file beside the registry file, enciphered
// under a key derived from the machine's identity, rewritten atomically after
// every change and loaded at start (CRetryStore). The product key value
// "Retry-In-Memory-Only" set to 1 keeps it in memory only.
//
// Locking: one lock guards the list; it is held around list operations
// only, never while an agent is being served or the file is written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/CString.h"

class CLogFile;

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
};

// What one delivery attempt gave.
struct CRetryOutcome {
  BOOL bDelivered = FALSE;
  // The agent could not be reached or refused the handshake: the pass
  // leaves this address and port's other entries for the next pass.
  BOOL bUnreachable = FALSE;
  CString strError;
  CStringArray astrScriptErrors;
  CStringArray astrScriptOutput;
};

// Serves one entry: an agent session for it, outside test mode. Abort may be
// called from another thread to end an attempt in flight at once.
class CRetryDeliverer {
 public:
  virtual ~CRetryDeliverer() = default;
  virtual CRetryOutcome Deliver(const CRetryEntry& entry, CLogFile& log) = 0;
  virtual void Abort() {}
};

// The enciphered file that keeps the list across restarts.
class CRetryStore {
 public:
  // strPath: the file; strKey: the Blowfish key bytes it is enciphered under.
  CRetryStore(const CString& strPath, std::string strKey);
  ~CRetryStore();

  // Reads the file. TRUE with the entries (possibly none) when it was read or
  // does not exist. A file that cannot be read or deciphered is moved aside
  // under another name when bSetAside; FALSE then, with strReport saying
  // what happened.
  BOOL Load(std::vector<std::unique_ptr<CRetryEntry>>& entries, CString& strReport, BOOL bSetAside = TRUE);
  // Enciphers a Serialize result, wipes it and replaces the file with it.
  // FALSE with the reason when the file was not replaced.
  BOOL SavePlain(std::string& plain, CString& strError);
  const CString& GetPath() const { return m_strPath; }

  // The file format, exposed for the tests and the fuzz target: the plain
  // form of the entries, and that form enciphered as the file holds it.
  static std::string Serialize(const std::vector<const CRetryEntry*>& entries);
  static std::string Encode(const std::vector<const CRetryEntry*>& entries, const std::string& strKey);
  // FALSE when the bytes are not a retry file enciphered under strKey.
  static BOOL Decode(const std::string& bytes, const std::string& strKey,
                     std::vector<std::unique_ptr<CRetryEntry>>& entries);

 private:
  CString m_strPath;
  std::string m_strKey;
};

class CRetryList {
 public:
  using Clock = std::function<std::int64_t()>;
  // An empty clock reads the system time.
  explicit CRetryList(Clock clock = Clock());
  ~CRetryList();
  CRetryList(const CRetryList&) = delete;
  CRetryList& operator=(const CRetryList&) = delete;

  // Keeps the list in pStore from now on: loads its entries (appended to
  // what is queued) and logs "Retry list: %d entries restored from %s" on the
  // main log, or the problem. nullptr: memory only.
  void SetStore(std::unique_ptr<CRetryStore> pStore);
  // Drops every entry and the store (tests).
  void Reset();

  // Deliveries for one address and user name, one at a time: the claim
  // waits while another delivery or a retry attempt for them is in flight.
  class CDeliveryClaim {
   public:
    CDeliveryClaim() = default;
    ~CDeliveryClaim();
    CDeliveryClaim(CDeliveryClaim&& o) noexcept;
    CDeliveryClaim& operator=(CDeliveryClaim&& o) noexcept;
    bool IsHeld() const { return m_pList != nullptr; }

   private:
    friend class CRetryList;
    CRetryList* m_pList = nullptr;
    std::pair<std::u16string, std::u16string> m_key;
  };
  CDeliveryClaim Claim(const CString& strAddress, const CString& strUserName);
  // The claim if free now, else an empty one.
  CDeliveryClaim TryClaim(const CString& strAddress, const CString& strUserName);

  // Removes every queued entry for the address and user name (exact,
  // case-sensitive comparison); writes "  Retry .: Removing previous entries
  // for this agent and username." on pLog for each when given. Returns the
  // number removed.
  int Supersede(const CString& strAddress, const CString& strUserName, CLogFile* pLog);
  // Supersede with the log, then appends the entry at the end.
  void Queue(std::unique_ptr<CRetryEntry> pEntry, CLogFile& log);

  size_t GetCount();
  // The number of entries and when the oldest was queued (Unix time; 0
  // with none), for the status file.
  void GetFigures(size_t& nEntries, std::int64_t& tOldest);
  // Copies of the entries, first to last.
  std::vector<CRetryEntry> Snapshot();

  // One pass (see the file comment). pStop, when set during the pass, ends it
  // between attempts. Registry values are read through the product key.
  void RunPass(CRetryDeliverer& deliverer, const std::atomic<bool>* pStop = nullptr);

  std::int64_t Now() const;

 private:
  struct CItem {
    std::uint64_t id;
    std::unique_ptr<CRetryEntry> pEntry;
  };
  // Address and user name. Plain texts: a CString orders by its pointer
  // conversion in a std::pair, never by its characters.
  using ClaimKey = std::pair<std::u16string, std::u16string>;
  void ReleaseClaim(const ClaimKey& key);
  // Writes the list to the store, if there is one; writers of one change
  // finished by another writer's save return at once.
  void Persist();
  std::list<CItem>::iterator FindLocked(std::uint64_t id);
  void WriteListing(CLogFile& log, int nPosition, const CRetryEntry& entry);

  Clock m_clock;
  std::mutex m_lock;
  std::list<CItem> m_items;
  std::uint64_t m_nextId = 1;
  std::uint64_t m_changes = 0;

  std::mutex m_claimLock;
  std::condition_variable m_claimFree;
  std::set<ClaimKey> m_claims;

  std::mutex m_storeLock;
  std::unique_ptr<CRetryStore> m_pStore;
  std::uint64_t m_saved = 0;
  BOOL m_bStoreFailed = FALSE;
};

// The process-wide retry list.
CRetryList& GetRetryList();

// The retry file: "retry-list.dat" in the folder CREDFLOW_DATA_DIR names, else
// beside the registry file; enciphered
// under the protection key of the key set "KOR\CredFlow Retry List" of this
// machine's identity (derived as the security keys' protection key).
constexpr const char16_t* kRetryFileName = u"retry-list.dat";
constexpr const char16_t* kRetryKeySet = u"KOR\\CredFlow Retry List";
// The product key value that keeps the list in memory only when 1.
constexpr const char16_t* kRetryInMemoryValue = u"Retry-In-Memory-Only";
CString RetryFilePath();
// The store of this machine's retry file; nullptr, with the reason in
// *pstrProblem, when the list is kept in memory only or no key could be had.
std::unique_ptr<CRetryStore> MakeRetryStore(CString* pstrProblem);

// Runs the retry passes on a thread of its own: Wake (from the server loop's
// idle time-out) starts a pass unless one is running. Stop ends the pass in
// progress between attempts, aborts the attempt in flight and waits for the
// thread.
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
