#include "listener/RetryList.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "listener/RetryCodec.h"
#include "listener/ServerThread.h"
#include "log/LogFile.h"
#include "platform/AtomicFile.h"
#include "platform/Module.h"
#include "platform/Time.h"
#include "processing/ScriptMarkers.h"
#include "support/Journal.h"
#include "support/Masking.h"
#include "support/RegistryKey.h"

using namespace retrycodec;

namespace {

constexpr const char16_t* kTimeFormat = u"%d-%b-%Y %H:%M:%S";
// A former file larger than this is not one the list wrote.
constexpr size_t kMaxLegacyBytes = size_t{1} << 30;
// The journal is written afresh once it holds this many records more than
// twice the live ones.
constexpr size_t kCompactSlack = 1024;

CString TimeText(std::int64_t t) { return CTime(static_cast<std::time_t>(t)).Format(kTimeFormat); }

void Wipe(std::string& s) {
  SecureZero(s.data(), s.size());
  s.clear();
}

// The journal's records: a kind, then its fields.
enum RecordKind : std::uint8_t {
  kCounters = 'C',  // last sequence number, next entry id
  kMark = 'M',      // a triple's newest sequence number
  kRequest = 'R',   // an accepted request
  kResolved = 'X',  // a request that delivers nothing
  kPlan = 'D',      // a request's entries, and the older entries they replace
  kEntry = 'Q',     // one entry as it stands
  kAttempt = 'A',   // entries tried without success at a time
  kRemoved = 'E',   // entries delivered, given up or cleared
};

void EncodeFullEntry(CWriter& w, const CRetryEntry& e) {
  w.U64(e.m_nSequence);
  EncodeEntry(w, e);
}

bool DecodeFullEntry(CReader& r, CRetryEntry& e) { return r.U64(e.m_nSequence) && DecodeEntry(r, e); }

std::string IdsRecord(RecordKind kind, const std::vector<std::uint64_t>& ids, std::int64_t t = 0) {
  std::string rec;
  CWriter w(rec);
  w.U8(kind);
  if (kind == kAttempt) w.I64(t);
  w.U32(static_cast<std::uint32_t>(ids.size()));
  for (std::uint64_t id : ids) w.U64(id);
  return rec;
}

// A private log of the pass: buffered, no file, no echo, the next block
// number (numbered as the connections' blocks are, so that a pass and a
// connection never share one); the main log's trace level.
void MakePassLog(CLogFile& log) {
  log.MakePrivate(static_cast<int>(NextConnectionNumber()) - 100);
  log.SetTraceLevel(GetMainLog().GetTraceLevel());
  log.SetVerbose(TRUE);
}

}  // namespace

// ---------------------------------------------------------------------------
// CRetryEntry

CRetryEntry::~CRetryEntry() {
  for (CString& s : m_astrMasks) s.Wipe();
  for (CString& s : m_astrScript) s.Wipe();
}

// ---------------------------------------------------------------------------
// CRetryList: state

CRetryList::CRetryList(Clock clock) : m_clock(std::move(clock)) {}

CRetryList::~CRetryList() = default;

std::int64_t CRetryList::Now() const {
  return m_clock ? m_clock() : static_cast<std::int64_t>(CTime::GetCurrentTime().GetTime());
}

void CRetryList::SetClock(Clock clock) {
  std::lock_guard<std::mutex> l(m_lock);
  m_clock = std::move(clock);
}

CRetryList::Triple CRetryList::TripleOf(const CRetryEntry& e) {
  return Triple(e.m_strAddress.Str(), e.m_nPort, e.m_strUserName.Str());
}

std::list<CRetryList::CItem>::iterator CRetryList::FindLocked(std::uint64_t id) {
  auto it = m_index.find(id);
  return it == m_index.end() ? m_items.end() : it->second;
}

CRetryList::CItem& CRetryList::AddLocked(std::uint64_t id, std::unique_ptr<CRetryEntry> pEntry) {
  const Triple triple = TripleOf(*pEntry);
  std::uint64_t& newest = m_newest[triple];
  newest = std::max(newest, pEntry->m_nSequence);
  m_nLastSequence = std::max(m_nLastSequence, pEntry->m_nSequence);
  m_nNextId = std::max(m_nNextId, id + 1);
  m_items.push_back(CItem{id, std::move(pEntry)});
  auto it = std::prev(m_items.end());
  m_index[id] = it;
  m_queued[triple] = id;
  return *it;
}

void CRetryList::RemoveLocked(std::list<CItem>::iterator it) {
  const Triple triple = TripleOf(*it->pEntry);
  auto q = m_queued.find(triple);
  if (q != m_queued.end() && q->second == it->id) m_queued.erase(q);
  m_index.erase(it->id);
  m_items.erase(it);
}

void CRetryList::Clear() {
  m_items.clear();
  m_index.clear();
  m_newest.clear();
  m_queued.clear();
  m_pending.clear();
  m_nLastSequence = 0;
  m_nNextId = 1;
}

void CRetryList::ApplyRecordLocked(const std::string& record) {
  CReader r(record.data(), record.size());
  std::uint8_t kind = 0;
  if (!r.U8(kind)) return;
  switch (kind) {
    case kCounters: {
      std::uint64_t nSeq = 0, nId = 0;
      if (r.U64(nSeq) && r.U64(nId)) {
        m_nLastSequence = std::max(m_nLastSequence, nSeq);
        m_nNextId = std::max(m_nNextId, nId);
      }
      break;
    }
    case kMark: {
      CString strAddress, strUser;
      std::uint32_t nPort = 0;
      std::uint64_t nSeq = 0;
      if (r.Text(strAddress) && r.U32(nPort) && r.Text(strUser) && r.U64(nSeq)) {
        std::uint64_t& newest = m_newest[Triple(strAddress.Str(), static_cast<int>(nPort), strUser.Str())];
        newest = std::max(newest, nSeq);
      }
      break;
    }
    case kRequest: {
      CAcceptedRequest q;
      if (r.U64(q.nSequence) && r.I64(q.tAccepted) && r.Text(q.strSystem) && r.Text(q.strUserName) &&
          r.Text(q.strPassword) && r.Text(q.strTimestamp) && r.Text(q.strHostName) && r.Text(q.strHostUser) &&
          r.Text(q.strHostType)) {
        m_nLastSequence = std::max(m_nLastSequence, q.nSequence);
        m_pending[q.nSequence] = q;
      }
      break;
    }
    case kResolved: {
      std::uint64_t nSeq = 0;
      if (r.U64(nSeq)) m_pending.erase(nSeq);
      break;
    }
    case kPlan: {
      std::uint64_t nSeq = 0;
      std::uint32_t nNew = 0, nGone = 0;
      if (!r.U64(nSeq)) break;
      m_pending.erase(nSeq);
      m_nLastSequence = std::max(m_nLastSequence, nSeq);
      if (!r.Count(nNew, 8)) break;
      for (std::uint32_t i = 0; i < nNew; ++i) {
        std::uint64_t id = 0;
        auto pEntry = std::make_unique<CRetryEntry>();
        if (!r.U64(id) || !DecodeFullEntry(r, *pEntry)) return;
        if (FindLocked(id) == m_items.end()) AddLocked(id, std::move(pEntry));
      }
      if (!r.Count(nGone, 8)) break;
      for (std::uint32_t i = 0; i < nGone; ++i) {
        std::uint64_t id = 0;
        if (!r.U64(id)) return;
        auto it = FindLocked(id);
        if (it != m_items.end()) RemoveLocked(it);
      }
      break;
    }
    case kEntry: {
      std::uint64_t id = 0;
      std::uint8_t attempted = 0;
      auto pEntry = std::make_unique<CRetryEntry>();
      if (r.U64(id) && r.U8(attempted) && DecodeFullEntry(r, *pEntry) && FindLocked(id) == m_items.end()) {
        AddLocked(id, std::move(pEntry)).bAttempted = attempted != 0;
      }
      break;
    }
    case kAttempt:
    case kRemoved: {
      std::int64_t t = 0;
      std::uint32_t n = 0;
      if ((kind == kAttempt && !r.I64(t)) || !r.Count(n, 8)) break;
      for (std::uint32_t i = 0; i < n; ++i) {
        std::uint64_t id = 0;
        if (!r.U64(id)) return;
        auto it = FindLocked(id);
        if (it == m_items.end()) continue;
        if (kind == kRemoved) {
          RemoveLocked(it);
        } else {
          it->pEntry->m_tLastAttempt = t;
          it->bAttempted = true;
        }
      }
      break;
    }
    default:
      break;
  }
}

void CRetryList::SnapshotRecordsLocked(std::vector<std::string>& records) {
  records.clear();
  {
    std::string rec;
    CWriter w(rec);
    w.U8(kCounters);
    w.U64(m_nLastSequence);
    w.U64(m_nNextId);
    records.push_back(std::move(rec));
  }
  // A triple's mark matters only to a request still pending with a lower
  // number: every later request takes a higher one.
  const std::uint64_t nLowestPending = m_pending.empty() ? m_nLastSequence : m_pending.begin()->first;
  for (auto it = m_newest.begin(); it != m_newest.end();) {
    if (it->second <= nLowestPending && m_queued.count(it->first) == 0) {
      it = m_newest.erase(it);
      continue;
    }
    std::string rec;
    CWriter w(rec);
    w.U8(kMark);
    w.Text(CString(std::get<0>(it->first)));
    w.U32(static_cast<std::uint32_t>(std::get<1>(it->first)));
    w.Text(CString(std::get<2>(it->first)));
    w.U64(it->second);
    records.push_back(std::move(rec));
    ++it;
  }
  for (const auto& [nSeq, q] : m_pending) {
    std::string rec;
    CWriter w(rec);
    w.U8(kRequest);
    w.U64(nSeq);
    w.I64(q.tAccepted);
    for (const CString* p : {&q.strSystem, &q.strUserName, &q.strPassword, &q.strTimestamp, &q.strHostName,
                             &q.strHostUser, &q.strHostType}) {
      w.Text(*p);
    }
    records.push_back(std::move(rec));
  }
  for (const CItem& item : m_items) {
    std::string rec;
    CWriter w(rec);
    w.U8(kEntry);
    w.U64(item.id);
    w.U8(item.bAttempted ? 1 : 0);
    EncodeFullEntry(w, *item.pEntry);
    records.push_back(std::move(rec));
  }
}

bool CRetryList::WriteLocked(const std::string& record, bool bFlush) {
  if (!m_pJournal) return true;
  MaintainLocked();
  CString strError;
  if (!m_bUnkept && m_pJournal->Append(record, strError, bFlush)) {
    MaintainLocked();
    return true;
  }
  if (m_bUnkept && strError.IsEmpty()) strError = u"an earlier change could not be written";
  m_bUnkept = true;
  if (!m_bReported) {
    m_bReported = true;
    GetMainLog().Write(u"Error .: Retry list: cannot keep the list in %s: %s", m_strJournalPath, strError);
  }
  return false;
}

void CRetryList::MaintainLocked(bool bForce) {
  if (!m_pJournal) return;
  const size_t nLive = m_items.size() + m_pending.size() + m_newest.size() + 1;
  if (!bForce && !m_bUnkept && m_pJournal->GetRecordCount() <= 2 * nLive + kCompactSlack) return;
  std::vector<std::string> records;
  SnapshotRecordsLocked(records);
  CString strError;
  const BOOL bWritten = m_pJournal->Rewrite(records, strError);
  for (std::string& r : records) Wipe(r);
  if (!bWritten) {
    m_bUnkept = true;
    if (!m_bReported) {
      m_bReported = true;
      GetMainLog().Write(u"Error .: Retry list: cannot keep the list in %s: %s", m_strJournalPath, strError);
    }
    return;
  }
  for (CItem& item : m_items) item.bKept = true;
  if (m_bUnkept && m_bReported) GetMainLog().Write(u"Info ..: Retry list: kept in %s again", m_strJournalPath);
  m_bUnkept = false;
  m_bReported = false;
}

void CRetryList::LoadLegacyLocked(const CRetryStore& store, CString& strReport) {
  if (store.strLegacyPath.IsEmpty() || !FileExists(store.strLegacyPath)) return;
  std::string bytes;
  CString strError;
  std::vector<std::unique_ptr<CRetryEntry>> entries;
  const int nRead = ReadWholeFile(store.strLegacyPath, kMaxLegacyBytes, bytes, strError);
  const BOOL bDecoded =
      nRead > 0 && !store.strLegacyKey.empty() && legacyretry::Decode(bytes, store.strLegacyKey, entries);
  Wipe(bytes);
  if (!bDecoded) {
    const CString strAside = MoveFileAside(store.strLegacyPath, u".unreadable");
    strReport = strAside.IsEmpty()
                    ? FormatText(u"%s cannot be deciphered; it is left in place", store.strLegacyPath)
                    : FormatText(u"%s cannot be deciphered; set aside as %s", store.strLegacyPath, strAside);
    return;
  }
  for (auto& pEntry : entries) {
    pEntry->m_nSequence = ++m_nLastSequence;
    AddLocked(m_nNextId++, std::move(pEntry)).bAttempted = true;
  }
  MaintainLocked(true);
  if (m_bUnkept) return;  // the former file stays until the journal holds its entries
  DeleteFile(store.strLegacyPath);
  strReport = FormatText(u"%d entries of %s taken into %s", static_cast<int>(entries.size()), store.strLegacyPath,
                         m_strJournalPath);
}

void CRetryList::SetStore(std::unique_ptr<CRetryStore> pStore, BOOL bKeepInFile) {
  std::lock_guard<std::mutex> l(m_lock);
  // The same file again (a server started anew in this process): what it
  // holds is already here.
  if (pStore && bKeepInFile && m_pJournal && m_strJournalPath == pStore->strJournalPath) return;
  m_pJournal.reset();
  m_bUnkept = m_bReported = false;
  if (!pStore) return;
  if (!bKeepInFile && !FileExists(pStore->strJournalPath)) return;
  auto pJournal = std::make_unique<CJournal>(pStore->strJournalPath, pStore->key);
  std::vector<std::string> records;
  CString strReport, strError;
  if (!pJournal->Open(records, strReport, strError)) {
    GetMainLog().Write(u"Error .: Retry list: %s; the list is kept in memory only", strError);
    return;
  }
  if (!strReport.IsEmpty()) GetMainLog().Write(u"Warn ..: Retry list: %s", strReport);
  const size_t nBefore = m_items.size();
  for (std::string& rec : records) {
    ApplyRecordLocked(rec);
    Wipe(rec);
  }
  // After a restart every entry is due at the first pass: the agent may
  // have come back while the controller was down.
  for (CItem& item : m_items) item.bAttempted = false;
  const int nRestored = static_cast<int>(m_items.size() - nBefore);
  if (!bKeepInFile) {
    pJournal.reset();
    DeleteFile(pStore->strJournalPath);
    GetMainLog().Write(u"Retry list: %d entries taken from %s into memory; the file is removed", nRestored,
                       pStore->strJournalPath);
    return;
  }
  m_pJournal = std::move(pJournal);
  m_strJournalPath = pStore->strJournalPath;
  if (m_pJournal->GetRecordCount() == 0) {
    CString strLegacy;
    LoadLegacyLocked(*pStore, strLegacy);
    if (!strLegacy.IsEmpty()) GetMainLog().Write(u"Retry list: %s", strLegacy);
  }
  // What was queued before the store came is written with what it holds.
  if (nBefore > 0) MaintainLocked(true);
  GetMainLog().Write(u"Retry list: %d entries restored from %s", nRestored, m_strJournalPath);
  if (!m_pending.empty()) {
    GetMainLog().Write(u"Retry list: %d accepted requests are forwarded again", static_cast<int>(m_pending.size()));
  }
}

void CRetryList::Reset() {
  std::lock_guard<std::mutex> l(m_lock);
  m_pJournal.reset();
  m_strJournalPath.Empty();
  m_bUnkept = m_bReported = false;
  Clear();
}

bool CRetryList::IsKept() {
  std::lock_guard<std::mutex> l(m_lock);
  return m_pJournal != nullptr;
}

void CRetryList::HoldPasses(bool bHold) {
  std::lock_guard<std::mutex> l(m_lock);
  m_bHoldPasses = bHold;
}

void CRetryList::SetWaker(std::function<void()> waker) {
  std::lock_guard<std::mutex> l(m_lock);
  m_waker = std::move(waker);
}

// ---------------------------------------------------------------------------
// Requests

BOOL CRetryList::Accept(CAcceptedRequest& request, CString& strError) {
  std::lock_guard<std::mutex> l(m_lock);
  request.nSequence = ++m_nLastSequence;
  request.tAccepted = Now();
  if (m_pJournal) {
    std::string rec;
    CWriter w(rec);
    w.U8(kRequest);
    w.U64(request.nSequence);
    w.I64(request.tAccepted);
    for (const CString* p : {&request.strSystem, &request.strUserName, &request.strPassword, &request.strTimestamp,
                             &request.strHostName, &request.strHostUser, &request.strHostType}) {
      w.Text(*p);
    }
    MaintainLocked();
    CString strWhy;
    const BOOL bKept = !m_bUnkept && m_pJournal->Append(rec, strWhy);
    Wipe(rec);
    if (!bKept) {
      // Nothing of the list changed: the journal is written afresh at the
      // next change, but this request is not promised.
      if (m_bUnkept) strWhy = u"the retry file cannot be written";
      m_bUnkept = true;
      strError = FormatText(u"The change cannot be kept for forwarding: %s", strWhy);
      return FALSE;
    }
    MaintainLocked();
  }
  m_pending[request.nSequence] = request;
  return TRUE;
}

void CRetryList::Resolve(std::uint64_t nSequence) {
  std::lock_guard<std::mutex> l(m_lock);
  if (m_pending.erase(nSequence) == 0) return;
  std::string rec;
  CWriter w(rec);
  w.U8(kResolved);
  w.U64(nSequence);
  // Lost in a crash, the request is only forwarded again.
  WriteLocked(rec, false);
}

std::vector<CAcceptedRequest> CRetryList::TakePendingRequests() {
  std::lock_guard<std::mutex> l(m_lock);
  std::vector<CAcceptedRequest> out;
  out.reserve(m_pending.size());
  for (const auto& [nSeq, q] : m_pending) out.push_back(q);
  return out;
}

std::uint64_t CRetryList::GetLastSequence() {
  std::lock_guard<std::mutex> l(m_lock);
  return m_nLastSequence;
}

// ---------------------------------------------------------------------------
// Distribution

std::vector<CRetryList::CPlanned> CRetryList::Plan(std::uint64_t nSequence, const CString& strUserName,
                                                   const CStringArray& masks,
                                                   const std::vector<const CRetryEntry*>& agents) {
  std::vector<CPlanned> plans(agents.size());
  {
    std::lock_guard<std::mutex> l(m_lock);
    if (nSequence == 0) nSequence = ++m_nLastSequence;
    const std::int64_t now = Now();
    std::string rec;
    CWriter w(rec);
    w.U8(kPlan);
    w.U64(nSequence);
    std::vector<std::uint64_t> gone;
    std::vector<std::list<CItem>::iterator> added;
    std::string entries;
    CWriter we(entries);
    std::uint32_t nNew = 0;
    for (size_t i = 0; i < agents.size(); ++i) {
      auto pEntry = std::make_unique<CRetryEntry>(*agents[i]);
      pEntry->m_astrMasks = masks;
      pEntry->m_strUserName = strUserName;
      pEntry->m_tLastAttempt = pEntry->m_tQueued = now;
      pEntry->m_nSequence = nSequence;
      const Triple triple = TripleOf(*pEntry);
      auto newest = m_newest.find(triple);
      if (newest != m_newest.end() && newest->second > nSequence) {
        plans[i].kind = CPlanned::kSuperseded;
        continue;
      }
      // An older entry of the triple (or an earlier agent of this request
      // naming the same triple) is replaced by this one.
      auto q = m_queued.find(triple);
      if (q != m_queued.end()) {
        auto it = FindLocked(q->second);
        if (it != m_items.end()) {
          if (it->pEntry->m_nSequence == nSequence) {
            for (size_t j = 0; j < i; ++j) {
              if (plans[j].nEntry == it->id) plans[j].kind = CPlanned::kSuperseded;
            }
            added.erase(std::remove(added.begin(), added.end(), it), added.end());
          }
          gone.push_back(it->id);
          RemoveLocked(it);
          ++plans[i].nReplaced;
        }
      }
      const std::uint64_t id = m_nNextId++;
      we.U64(id);
      EncodeFullEntry(we, *pEntry);
      ++nNew;
      CItem& item = AddLocked(id, std::move(pEntry));
      item.bOwned = true;
      added.push_back(FindLocked(id));
      plans[i].nEntry = id;
    }
    w.U32(nNew);
    rec += entries;
    Wipe(entries);
    w.U32(static_cast<std::uint32_t>(gone.size()));
    for (std::uint64_t id : gone) w.U64(id);
    // The deliveries of a request that is kept need no flush of their own:
    // every later flushed record brings them to the disk, and should a
    // failure of the system lose them, the request, which was flushed
    // before its reply, is forwarded again (passes wait for that, see
    // HoldPasses). Those of a request that was not kept are flushed.
    const bool bRequestKept = m_pending.erase(nSequence) != 0 && m_pJournal;
    if (!WriteLocked(rec, !bRequestKept)) {
      // Left to the passes, once the list can be written again.
      for (auto it : added) it->bKept = it->bOwned = false;
      for (CPlanned& p : plans) {
        if (p.kind == CPlanned::kDeliver) p.kind = CPlanned::kUnkept;
      }
    }
    Wipe(rec);
  }
  // A distribution waiting for a claim on a replaced entry stops waiting.
  m_claimFree.notify_all();
  return plans;
}

CRetryList::CDeliveryClaim::~CDeliveryClaim() { Release(); }

CRetryList::CDeliveryClaim::CDeliveryClaim(CDeliveryClaim&& o) noexcept
    : m_pList(std::exchange(o.m_pList, nullptr)),
      m_state(o.m_state),
      m_nEntry(o.m_nEntry),
      m_pEntry(std::move(o.m_pEntry)) {}

CRetryList::CDeliveryClaim& CRetryList::CDeliveryClaim::operator=(CDeliveryClaim&& o) noexcept {
  if (this != &o) {
    Release();
    m_pList = std::exchange(o.m_pList, nullptr);
    m_state = o.m_state;
    m_nEntry = o.m_nEntry;
    m_pEntry = std::move(o.m_pEntry);
  }
  return *this;
}

void CRetryList::CDeliveryClaim::Release() {
  if (!m_pList) return;
  CRetryList* pList = std::exchange(m_pList, nullptr);
  pList->ReleaseClaim(m_nEntry, TripleOf(*m_pEntry), true);
}

std::chrono::milliseconds CRetryList::GetClaimWait() {
  std::lock_guard<std::mutex> l(m_lock);
  return m_claimWait;
}

void CRetryList::SetClaimWait(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> l(m_lock);
  m_claimWait = wait;
}

CRetryList::CDeliveryClaim CRetryList::Claim(std::uint64_t nEntry, bool bWait) {
  CDeliveryClaim claim;
  std::unique_lock<std::mutex> l(m_lock);
  const auto deadline = std::chrono::steady_clock::now() + (bWait ? m_claimWait : std::chrono::milliseconds(0));
  for (;;) {
    auto it = FindLocked(nEntry);
    if (it == m_items.end()) {
      claim.m_state = CDeliveryClaim::kGone;
      return claim;
    }
    const Triple triple = TripleOf(*it->pEntry);
    if (m_inFlight.count(triple) == 0) {
      m_inFlight.insert(triple);
      claim.m_pList = this;
      claim.m_state = CDeliveryClaim::kHeld;
      claim.m_nEntry = nEntry;
      claim.m_pEntry = std::make_unique<CRetryEntry>(*it->pEntry);
      return claim;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The delivery in flight wakes the pass for this entry when it ends.
      it->bOwned = false;
      claim.m_state = CDeliveryClaim::kBusy;
      return claim;
    }
    m_claimFree.wait_until(l, deadline);
  }
}

void CRetryList::ReleaseClaim(std::uint64_t nEntry, const Triple& triple, bool bWake) {
  std::function<void()> waker;
  {
    std::lock_guard<std::mutex> l(m_lock);
    m_inFlight.erase(triple);
    auto it = FindLocked(nEntry);
    if (it != m_items.end()) it->bOwned = false;
    // A newer entry that its distribution no longer waits for is the pass's.
    auto q = m_queued.find(triple);
    if (bWake && q != m_queued.end() && q->second != nEntry) {
      auto waiting = FindLocked(q->second);
      if (waiting != m_items.end() && !waiting->bOwned) waker = m_waker;
    }
  }
  m_claimFree.notify_all();
  if (waker) waker();
}

void CRetryList::Finish(CDeliveryClaim& claim, BOOL bDelivered, BOOL bKeep) {
  if (!claim.IsHeld()) return;
  {
    std::lock_guard<std::mutex> l(m_lock);
    auto it = FindLocked(claim.m_nEntry);
    if (it != m_items.end()) {
      if (bDelivered || !bKeep) {
        RemoveLocked(it);
        // Lost in a crash, the delivery is only made again (a duplicate,
        // never an older password after a newer one: whatever replaces the
        // entry is written with a flush, and this record before it).
        WriteLocked(IdsRecord(kRemoved, {claim.m_nEntry}), false);
      } else {
        const std::int64_t now = Now();
        it->pEntry->m_tLastAttempt = now;
        it->bAttempted = true;
        WriteLocked(IdsRecord(kAttempt, {claim.m_nEntry}, now), false);
      }
    }
  }
  claim.Release();
}

void CRetryList::Queue(std::unique_ptr<CRetryEntry> pEntry, CLogFile& log) {
  int nRemoved = 0;
  {
    std::lock_guard<std::mutex> l(m_lock);
    pEntry->m_nSequence = ++m_nLastSequence;
    std::vector<std::uint64_t> gone;
    auto q = m_queued.find(TripleOf(*pEntry));
    if (q != m_queued.end()) {
      auto it = FindLocked(q->second);
      if (it != m_items.end()) {
        gone.push_back(it->id);
        RemoveLocked(it);
        ++nRemoved;
      }
    }
    const std::uint64_t id = m_nNextId++;
    std::string rec;
    CWriter w(rec);
    w.U8(kEntry);
    w.U64(id);
    w.U8(1);
    EncodeFullEntry(w, *pEntry);
    CItem& item = AddLocked(id, std::move(pEntry));
    item.bAttempted = true;
    if (!gone.empty()) WriteLocked(IdsRecord(kRemoved, gone));
    if (!WriteLocked(rec)) item.bKept = false;
    Wipe(rec);
  }
  for (int i = 0; i < nRemoved; ++i)
    log.Write(u"%s", u"  Retry .: Removing previous entries for this agent and username.");
  GetProductRegistryKey().SetBool(u"Retry-Show-Status", TRUE);
}

void CRetryList::QueueAll(std::vector<std::unique_ptr<CRetryEntry>> entries) {
  std::lock_guard<std::mutex> l(m_lock);
  for (auto& pEntry : entries) {
    pEntry->m_nSequence = ++m_nLastSequence;
    auto q = m_queued.find(TripleOf(*pEntry));
    if (q != m_queued.end()) RemoveLocked(FindLocked(q->second));
    AddLocked(m_nNextId++, std::move(pEntry)).bAttempted = true;
  }
  MaintainLocked(true);
}

size_t CRetryList::GetCount() {
  std::lock_guard<std::mutex> l(m_lock);
  return m_items.size();
}

void CRetryList::GetFigures(size_t& nEntries, std::int64_t& tOldest) {
  std::lock_guard<std::mutex> l(m_lock);
  nEntries = m_items.size();
  tOldest = 0;
  for (const CItem& item : m_items)
    if (tOldest == 0 || item.pEntry->m_tQueued < tOldest) tOldest = item.pEntry->m_tQueued;
}

std::vector<CRetryEntry> CRetryList::Snapshot() {
  std::lock_guard<std::mutex> l(m_lock);
  std::vector<CRetryEntry> out;
  out.reserve(m_items.size());
  for (const CItem& i : m_items) out.push_back(*i.pEntry);
  return out;
}

void CRetryList::Replay(std::vector<std::string>& records, std::vector<CRetryEntry>& entries, size_t* pnPending) {
  CRetryList list;
  {
    std::lock_guard<std::mutex> l(list.m_lock);
    for (std::string& rec : records) {
      list.ApplyRecordLocked(rec);
      Wipe(rec);
    }
    if (pnPending) *pnPending = list.m_pending.size();
  }
  entries = list.Snapshot();
}

int CRetryList::ReadKept(const CString& strPath, const CSealKey& key, std::vector<CRetryEntry>& entries,
                         CString& strReport, size_t* pnPending) {
  entries.clear();
  std::vector<std::string> records;
  const int nRead = CJournal::Read(strPath, key, records, strReport);
  if (nRead <= 0) return nRead;
  Replay(records, entries, pnPending);
  return 1;
}

void CRetryList::WriteListing(CLogFile& log, int nPosition, const CRetryEntry& e) {
  log.AddMasks(e.m_astrMasks);
  log.Write(u"  Entry .....: %d", nPosition);
  log.Write(u"    Target ....: %s", e.m_strLabel);
  log.Write(u"    Address ...: %s", e.m_strAddress);
  log.Write(u"    Port ......: %d", e.m_nPort);
  log.Write(u"    Username ..: %s", e.m_strUserName);
  log.Write(u"    Queued ....: %s", TimeText(e.m_tQueued));
}

// ---------------------------------------------------------------------------
// The pass

void CRetryList::RunPass(CRetryDeliverer& deliverer, const std::atomic<bool>* pStop) {
  {
    std::lock_guard<std::mutex> l(m_lock);
    if (m_bHoldPasses) return;
  }
  CRegistryKey& key = GetProductRegistryKey();
  CLogFile passLog;
  MakePassLog(passLog);
  const CString strPassTime = TimeText(Now());

  if (key.GetBool(u"Retry-Show-Status", 0)) {
    CLogFile status;
    MakePassLog(status);
    const DWORD dwEvery = key.GetDWORD(u"Retry-Every-Minutes", 0);
    const DWORD dwGiveUp = key.GetDWORD(u"Retry-Give-Up-Hours", 0);
    const BOOL bEnabled = key.GetBool(u"Retry-Failed-Connex", 0);
    key.SetBool(u"Retry-Show-Status", FALSE);
    status.Write(u"Time ..: %s", strPassTime);
    status.Write(u"%s", u"@@ Retry Status");
    status.Write(u"Enabled .......: %s", bEnabled ? u"Yes" : u"No");
    status.Write(u"Retry every ...: %u minutes", dwEvery);
    status.Write(u"Give up after .: %u minutes", dwGiveUp);
    {
      std::lock_guard<std::mutex> l(m_lock);
      status.Write(u"Queue size ....: %d", static_cast<int>(m_items.size()));
      int n = 0;
      for (const CItem& i : m_items) WriteListing(status, ++n, *i.pEntry);
    }
    status.PassBlockTo(GetMainLog());
  }

  if (key.GetBool(u"Retry-Clear-List", 0)) {
    key.SetBool(u"Retry-Clear-List", FALSE);
    CLogFile clear;
    MakePassLog(clear);
    key.SetBool(u"Retry-Show-Status", FALSE);
    clear.Write(u"Time ..: %s", strPassTime);
    clear.Write(u"%s", u"@@ Clearing Retry List");
    {
      std::lock_guard<std::mutex> l(m_lock);
      clear.Write(u"Entries .......: %d", static_cast<int>(m_items.size()));
      int n = 0;
      std::vector<std::uint64_t> ids;
      for (const CItem& i : m_items) {
        WriteListing(clear, ++n, *i.pEntry);
        ids.push_back(i.id);
      }
      while (!m_items.empty()) RemoveLocked(m_items.begin());
      WriteLocked(IdsRecord(kRemoved, ids));
    }
    key.SetBool(u"Retry-Show-Status", TRUE);
    clear.PassBlockTo(GetMainLog());
  }

  // What is due, grouped by agent (address and port), from the last entry
  // to the first; what is given up leaves now.
  struct CGiveUp {
    CString strLabel, strUser;
    std::int64_t tQueued;
  };
  std::vector<CGiveUp> givenUp;
  using Agent = std::pair<std::u16string, int>;
  std::vector<std::pair<Agent, std::vector<std::uint64_t>>> groups;
  size_t nEntries = 0;
  // The values are read once for the walk, which decides every entry's lot
  // at once and holds the list's lock: a registry read per entry would hold
  // every connection that keeps a change behind a long list.
  const BOOL bEnabled = key.GetBool(u"Retry-Failed-Connex", 0);
  const std::int64_t nInterval = static_cast<std::int64_t>(key.GetDWORD(u"Retry-Every-Minutes", 0)) * 60;
  const std::int64_t nKeep = static_cast<std::int64_t>(key.GetDWORD(u"Retry-Give-Up-Hours", 0)) * 60;
  {
    std::lock_guard<std::mutex> l(m_lock);
    // A list that could not be written is written whole at every pass.
    MaintainLocked();
    nEntries = m_items.size();
    std::map<Agent, size_t> groupOf;
    std::vector<std::uint64_t> removed;
    const std::int64_t now = Now();
    for (auto it = m_items.rbegin(); it != m_items.rend(); ++it) {
      const CRetryEntry& e = *it->pEntry;
      // An entry its distribution still serves, or whose triple is in
      // flight, is left to them.
      if (it->bOwned || m_inFlight.count(TripleOf(e)) != 0) continue;
      // Only a delivery that failed is given up: one that waited behind
      // another, or was cut short by a stop, is attempted first.
      if (it->bAttempted && (!bEnabled || e.m_tQueued + nKeep < now)) {
        givenUp.push_back(CGiveUp{e.m_strLabel, e.m_strUserName, e.m_tQueued});
        removed.push_back(it->id);
        continue;
      }
      if (!it->bKept || (it->bAttempted && e.m_tLastAttempt + nInterval > now)) continue;
      const Agent agent(e.m_strAddress.Str(), e.m_nPort);
      auto g = groupOf.find(agent);
      if (g == groupOf.end()) {
        g = groupOf.emplace(agent, groups.size()).first;
        groups.emplace_back(agent, std::vector<std::uint64_t>());
      }
      groups[g->second].second.push_back(it->id);
    }
    for (std::uint64_t id : removed) RemoveLocked(FindLocked(id));
    if (!removed.empty()) WriteLocked(IdsRecord(kRemoved, removed));
  }
  if (nEntries > 0) passLog.Trace(9, u"Retry list contains %d entries", static_cast<int>(nEntries));

  BOOL bHeader = FALSE;
  auto header = [&] {
    if (bHeader) return;
    bHeader = TRUE;
    passLog.Write(u"Time ..: %s", strPassTime);
    passLog.Write(u"@@ %s: Retrying", strPassTime);
  };
  for (const CGiveUp& g : givenUp) {
    header();
    passLog.Write(u"%sRetrying, agent = '%s', username = '%s', since '%s' -", u"Info ..: ", g.strLabel, g.strUser,
                  TimeText(g.tQueued));
    passLog.Write(u"%sGiving up.", u"Error .: ");
    passLog.Write(u"%s", u"");
  }
  if (!givenUp.empty()) key.SetBool(u"Retry-Show-Status", TRUE);

  // Each agent's entries one after another on a worker of their own; the
  // workers take the agents in turn, at most kPassWorkers at once.
  struct CGroupLog {
    CLogFile log;
    CStringArray astrMasks;
    bool bUsed = false;
  };
  std::vector<CGroupLog> logs(groups.size());
  std::atomic<size_t> nNext{0};
  auto work = [&] {
    for (size_t g = nNext++; g < groups.size(); g = nNext++) {
      CGroupLog& out = logs[g];
      out.log.MakePrivate(passLog.GetBlock());
      out.log.SetTraceLevel(passLog.GetTraceLevel());
      out.log.SetVerbose(TRUE);
      const std::vector<std::uint64_t>& ids = groups[g].second;
      for (size_t i = 0; i < ids.size(); ++i) {
        if (pStop && pStop->load()) break;
        CDeliveryClaim claim = Claim(ids[i]);
        if (!claim.IsHeld()) continue;
        const CRetryEntry& entry = claim.Entry();
        out.bUsed = true;
        // Every later line of this agent's part, its messages among them,
        // is masked with the entry's list.
        out.log.AddMasks(entry.m_astrMasks);
        out.astrMasks.insert(out.astrMasks.end(), entry.m_astrMasks.begin(), entry.m_astrMasks.end());
        out.log.Write(u"%sRetrying, agent = '%s', username = '%s', since '%s' -", u"Info ..: ", entry.m_strLabel,
                      entry.m_strUserName, TimeText(entry.m_tQueued));
        CRetryOutcome outcome = deliverer.Deliver(entry, out.log);
        if (!outcome.bDelivered) {
          out.log.Write(u"%s%s", u"Error .: ", outcome.strError);
          Finish(claim, FALSE, TRUE);
          if (outcome.bUnreachable && i + 1 < ids.size()) {
            // The agent's other entries wait for its next attempt, as if
            // each had been tried now.
            std::vector<std::uint64_t> rest(ids.begin() + static_cast<std::ptrdiff_t>(i) + 1, ids.end());
            MarkAttempted(rest);
            out.log.Write(u"%s%d more entries for this agent wait for its next attempt", u"Info ..: ",
                          static_cast<int>(rest.size()));
            break;
          }
          continue;
        }
        out.log.Write(u"%sUpdate sent to agent", u"Info ..: ");
        Finish(claim, TRUE, FALSE);
        key.SetBool(u"Retry-Show-Status", TRUE);
        MaskLines(outcome.astrScriptErrors, entry.m_astrMasks);
        MaskLines(outcome.astrScriptOutput, entry.m_astrMasks);
        ShowScriptMessages(out.log, CString(), outcome.astrScriptErrors);
        ShowScriptMessages(out.log, CString(), outcome.astrScriptOutput);
        out.log.Write(u"%s", u"  ----");
      }
    }
  };
  const size_t nWorkers = std::min(groups.size(), kPassWorkers);
  std::vector<std::thread> workers;
  for (size_t i = 1; i < nWorkers; ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer workers: the others take the agents in turn
    }
  }
  work();
  for (std::thread& t : workers) t.join();

  CStringArray astrAllMasks;
  for (const CGroupLog& g : logs) astrAllMasks.insert(astrAllMasks.end(), g.astrMasks.begin(), g.astrMasks.end());
  for (CGroupLog& g : logs) {
    if (!g.bUsed) continue;
    header();
    CStringArray& lines = g.log.GetBuffer();
    MaskLines(lines, astrAllMasks);
    CStringArray& target = passLog.GetBuffer();
    target.insert(target.end(), lines.begin(), lines.end());
    for (CString& line : lines) line.Wipe();
    lines.clear();
  }
  for (CString& s : astrAllMasks) s.Wipe();
  if (!passLog.GetBuffer().empty()) passLog.PassBlockTo(GetMainLog());
}

void CRetryList::MarkAttempted(const std::vector<std::uint64_t>& ids) {
  std::lock_guard<std::mutex> l(m_lock);
  const std::int64_t now = Now();
  std::vector<std::uint64_t> marked;
  for (std::uint64_t id : ids) {
    auto it = FindLocked(id);
    if (it == m_items.end() || it->bOwned) continue;
    it->pEntry->m_tLastAttempt = now;
    it->bAttempted = true;
    marked.push_back(id);
  }
  if (!marked.empty()) WriteLocked(IdsRecord(kAttempt, marked, now), false);
}

CRetryList& GetRetryList() {
  static CRetryList* list = new CRetryList();
  return *list;
}

// ---------------------------------------------------------------------------
// CRetryWorker

CRetryWorker::CRetryWorker(CRetryList& list, std::unique_ptr<CRetryDeliverer> pDeliverer)
    : m_list(list), m_pDeliverer(std::move(pDeliverer)) {}

CRetryWorker::~CRetryWorker() { Stop(); }

BOOL CRetryWorker::Start() {
  try {
    m_pThread = std::make_unique<std::thread>([this] { Body(); });
  } catch (const std::system_error&) {
    return FALSE;
  }
  return TRUE;
}

void CRetryWorker::Wake() {
  {
    std::lock_guard<std::mutex> l(m_lock);
    m_bWoken = true;
  }
  m_wake.notify_one();
}

void CRetryWorker::Stop() {
  {
    std::lock_guard<std::mutex> l(m_lock);
    m_bStop = true;
  }
  m_wake.notify_one();
  if (m_pDeliverer) m_pDeliverer->Abort();
  if (m_pThread && m_pThread->joinable()) m_pThread->join();
  m_pThread.reset();
}

void CRetryWorker::Body() {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(m_lock);
      m_wake.wait(l, [this] { return m_bWoken || m_bStop.load(); });
      if (m_bStop) return;
      m_bWoken = false;
    }
    m_list.RunPass(*m_pDeliverer, &m_bStop);
    ++m_passes;
  }
}
