#include "listener/RetryList.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "crypto/Blowfish.h"
#include "crypto/Md5.h"
#include "listener/ServerThread.h"
#include "log/LogFile.h"
#include "platform/AtomicFile.h"
#include "platform/Time.h"
#include "processing/ScriptMarkers.h"
#include "support/RegistryKey.h"

namespace {

constexpr const char16_t* kTimeFormat = u"%d-%b-%Y %H:%M:%S";
// A retry file larger than this is not one the list wrote.
constexpr size_t kMaxFileBytes = size_t{1} << 30;
constexpr char kFileMagic[8] = {'K', 'O', 'R', 'R', 'E', 'T', 'R', 'Y'};
constexpr char kPlainMagic[4] = {'R', 'L', '0', '1'};

CString TimeText(std::int64_t t) { return CTime(static_cast<std::time_t>(t)).Format(kTimeFormat); }

void WipeString(std::string& s) {
  SecureZero(s.data(), s.size());
  s.clear();
}

// ---------------------------------------------------------------------------
// The plain form of the file: little-endian numbers, texts as UTF-16 code
// units with their count.

class CWriter {
 public:
  explicit CWriter(std::string& out) : m_out(out) {}
  void U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m_out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void I64(std::int64_t v) {
    const auto u = static_cast<std::uint64_t>(v);
    U32(static_cast<std::uint32_t>(u));
    U32(static_cast<std::uint32_t>(u >> 32));
  }
  void Text(const CString& s) {
    U32(static_cast<std::uint32_t>(s.GetLength()));
    for (char16_t ch : s.Str()) {
      m_out.push_back(static_cast<char>(ch & 0xFF));
      m_out.push_back(static_cast<char>(ch >> 8));
    }
  }
  void List(const CStringArray& a) {
    U32(static_cast<std::uint32_t>(a.size()));
    for (const CString& s : a) Text(s);
  }

 private:
  std::string& m_out;
};

class CReader {
 public:
  CReader(const char* p, size_t n) : m_p(reinterpret_cast<const unsigned char*>(p)), m_n(n) {}
  bool U32(std::uint32_t& v) {
    if (m_n - m_pos < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(m_p[m_pos + i]) << (8 * i);
    m_pos += 4;
    return true;
  }
  bool I64(std::int64_t& v) {
    std::uint32_t lo = 0, hi = 0;
    if (!U32(lo) || !U32(hi)) return false;
    v = static_cast<std::int64_t>((static_cast<std::uint64_t>(hi) << 32) | lo);
    return true;
  }
  bool Text(CString& s) {
    std::uint32_t n = 0;
    if (!U32(n) || (m_n - m_pos) / 2 < n) return false;
    std::u16string text(n, u'\0');
    for (std::uint32_t i = 0; i < n; ++i, m_pos += 2) {
      text[i] = static_cast<char16_t>(m_p[m_pos] | (m_p[m_pos + 1] << 8));
    }
    s = CString(std::move(text));
    return true;
  }
  bool List(CStringArray& a) {
    std::uint32_t n = 0;
    // Every text takes at least its 4-byte count: a count the bytes cannot
    // hold is refused before anything is reserved.
    if (!U32(n) || (m_n - m_pos) / 4 < n) return false;
    a.clear();
    a.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      CString s;
      if (!Text(s)) return false;
      a.push_back(std::move(s));
    }
    return true;
  }
  bool AtEnd() const { return m_pos == m_n; }

 private:
  const unsigned char* m_p;
  size_t m_n;
  size_t m_pos = 0;
};

void EncodeEntry(CWriter& w, const CRetryEntry& e) {
  w.Text(e.m_strAddress);
  w.Text(e.m_strLabel);
  w.Text(e.m_strUserName);
  w.U32(static_cast<std::uint32_t>(e.m_nPort));
  w.I64(e.m_tQueued);
  w.I64(e.m_tLastAttempt);
  w.List(e.m_astrMasks);
  w.List(e.m_astrScript);
}

bool DecodeEntry(CReader& r, CRetryEntry& e) {
  std::uint32_t port = 0;
  return r.Text(e.m_strAddress) && r.Text(e.m_strLabel) && r.Text(e.m_strUserName) && r.U32(port) &&
         ((e.m_nPort = static_cast<int>(port)), true) && r.I64(e.m_tQueued) && r.I64(e.m_tLastAttempt) &&
         r.List(e.m_astrMasks) && r.List(e.m_astrScript);
}

void PutU32(std::string& s, size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t GetU32(const std::string& s, size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

// The plain payload, enciphered: magic, cipher length, then under the
// cipher the payload length, its MD5 digest, the payload and zero filler.
std::string Seal(const std::string& plain, const std::string& strKey) {
  const size_t inner = 4 + CMd5::kDigestBytes + plain.size();
  const size_t padded = (inner + 7) / 8 * 8;
  std::string out(sizeof kFileMagic + 4 + padded, '\0');
  std::memcpy(out.data(), kFileMagic, sizeof kFileMagic);
  PutU32(out, sizeof kFileMagic, static_cast<std::uint32_t>(padded));
  const size_t body = sizeof kFileMagic + 4;
  PutU32(out, body, static_cast<std::uint32_t>(plain.size()));
  CMd5 md5;
  md5.Init();
  md5.Update(plain.data(), static_cast<DWORD>(plain.size()));
  BYTE digest[CMd5::kDigestBytes];
  md5.Final(digest);
  std::memcpy(out.data() + body + 4, digest, sizeof digest);
  std::memcpy(out.data() + body + 4 + sizeof digest, plain.data(), plain.size());
  CBlowfish bf(strKey.data(), static_cast<int>(strKey.size()));
  bf.Encrypt(out.data() + body, static_cast<DWORD>(padded));
  SecureZero(&bf, sizeof bf);  // the schedule of the file's key
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// CRetryEntry

CRetryEntry::~CRetryEntry() {
  for (CString& s : m_astrMasks) s.Wipe();
  for (CString& s : m_astrScript) s.Wipe();
}

// ---------------------------------------------------------------------------
// CRetryStore

CRetryStore::CRetryStore(const CString& strPath, std::string strKey) : m_strPath(strPath), m_strKey(std::move(strKey)) {}

CRetryStore::~CRetryStore() { WipeString(m_strKey); }

std::string CRetryStore::Serialize(const std::vector<const CRetryEntry*>& entries) {
  std::string plain(kPlainMagic, sizeof kPlainMagic);
  CWriter w(plain);
  w.U32(static_cast<std::uint32_t>(entries.size()));
  for (const CRetryEntry* e : entries) EncodeEntry(w, *e);
  return plain;
}

std::string CRetryStore::Encode(const std::vector<const CRetryEntry*>& entries, const std::string& strKey) {
  std::string plain = Serialize(entries);
  std::string sealed = Seal(plain, strKey);
  WipeString(plain);
  return sealed;
}

BOOL CRetryStore::Decode(const std::string& bytes, const std::string& strKey,
                         std::vector<std::unique_ptr<CRetryEntry>>& entries) {
  entries.clear();
  const size_t head = sizeof kFileMagic + 4;
  if (bytes.size() < head || std::memcmp(bytes.data(), kFileMagic, sizeof kFileMagic) != 0) return FALSE;
  const size_t padded = GetU32(bytes, sizeof kFileMagic);
  if (padded != bytes.size() - head || padded % 8 != 0 || padded < 4 + CMd5::kDigestBytes) return FALSE;
  std::string body = bytes.substr(head);
  CBlowfish bf(strKey.data(), static_cast<int>(strKey.size()));
  bf.Decrypt(body.data(), static_cast<DWORD>(body.size()));
  SecureZero(&bf, sizeof bf);
  const size_t plainSize = GetU32(body, 0);
  BOOL bOK = FALSE;
  if (plainSize <= body.size() - 4 - CMd5::kDigestBytes) {
    const char* plain = body.data() + 4 + CMd5::kDigestBytes;
    CMd5 md5;
    md5.Init();
    md5.Update(plain, static_cast<DWORD>(plainSize));
    BYTE digest[CMd5::kDigestBytes];
    md5.Final(digest);
    if (std::memcmp(digest, body.data() + 4, sizeof digest) == 0 && plainSize >= sizeof kPlainMagic &&
        std::memcmp(plain, kPlainMagic, sizeof kPlainMagic) == 0) {
      CReader r(plain + sizeof kPlainMagic, plainSize - sizeof kPlainMagic);
      std::uint32_t count = 0;
      bOK = r.U32(count);
      for (std::uint32_t i = 0; bOK && i < count; ++i) {
        auto e = std::make_unique<CRetryEntry>();
        bOK = DecodeEntry(r, *e);
        if (bOK) entries.push_back(std::move(e));
      }
      bOK = bOK && r.AtEnd();
    }
  }
  WipeString(body);
  if (!bOK) entries.clear();
  return bOK;
}

BOOL CRetryStore::Load(std::vector<std::unique_ptr<CRetryEntry>>& entries, CString& strReport, BOOL bSetAside) {
  entries.clear();
  std::string bytes;
  CString strError;
  const int nRead = ReadWholeFile(m_strPath, kMaxFileBytes, bytes, strError);
  if (nRead == 0) return TRUE;
  if (nRead > 0 && Decode(bytes, m_strKey, entries)) {
    WipeString(bytes);
    return TRUE;
  }
  WipeString(bytes);
  if (nRead > 0) strError = FormatText(u"%s cannot be deciphered (another machine's, or damaged)", m_strPath);
  if (!bSetAside) {
    strReport = strError;
    return FALSE;
  }
  const CString strAside = MoveFileAside(m_strPath, u".unreadable");
  strReport = strAside.IsEmpty() ? FormatText(u"%s; it is left in place and not overwritten", strError)
                                 : FormatText(u"%s; set aside as %s", strError, strAside);
  return FALSE;
}

BOOL CRetryStore::SavePlain(std::string& plain, CString& strError) {
  const std::string bytes = Seal(plain, m_strKey);
  WipeString(plain);
  return WriteFileAtomically(m_strPath, bytes.data(), bytes.size(), strError);
}

// ---------------------------------------------------------------------------
// CRetryList

CRetryList::CRetryList(Clock clock) : m_clock(std::move(clock)) {}

CRetryList::~CRetryList() = default;

std::int64_t CRetryList::Now() const {
  return m_clock ? m_clock() : static_cast<std::int64_t>(CTime::GetCurrentTime().GetTime());
}

void CRetryList::SetStore(std::unique_ptr<CRetryStore> pStore) {
  {
    // The same file again (a server started anew in this process): what it
    // holds is already here.
    std::lock_guard<std::mutex> s(m_storeLock);
    if (pStore && m_pStore && m_pStore->GetPath() == pStore->GetPath()) return;
  }
  std::vector<std::unique_ptr<CRetryEntry>> loaded;
  CString strReport;
  BOOL bLoaded = TRUE;
  if (pStore) bLoaded = pStore->Load(loaded, strReport);
  {
    std::lock_guard<std::mutex> s(m_storeLock);
    m_pStore = std::move(pStore);
    m_bStoreFailed = FALSE;
    m_saved = 0;
  }
  if (!m_pStore) return;
  const CString strPath = m_pStore->GetPath();
  if (!bLoaded) {
    GetMainLog().Write(u"Retry list: %s", strReport);
    return;
  }
  {
    std::lock_guard<std::mutex> l(m_lock);
    for (auto& p : loaded) m_items.push_back(CItem{m_nextId++, std::move(p)});
    ++m_changes;
  }
  GetMainLog().Write(u"Retry list: %d entries restored from %s", static_cast<int>(loaded.size()), strPath);
}

void CRetryList::Reset() {
  {
    std::lock_guard<std::mutex> s(m_storeLock);
    m_pStore.reset();
  }
  std::lock_guard<std::mutex> l(m_lock);
  m_items.clear();
  ++m_changes;
}

void CRetryList::Persist() {
  std::lock_guard<std::mutex> s(m_storeLock);
  if (!m_pStore) return;
  std::uint64_t at = 0;
  std::string plain;
  {
    // Serialising reads the entries and does no input or output; the
    // cipher and the file are worked outside the list lock.
    std::lock_guard<std::mutex> l(m_lock);
    at = m_changes;
    if (m_saved >= at) return;
    std::vector<const CRetryEntry*> view;
    view.reserve(m_items.size());
    for (const CItem& item : m_items) view.push_back(item.pEntry.get());
    plain = CRetryStore::Serialize(view);
  }
  CString strError;
  const BOOL bOK = m_pStore->SavePlain(plain, strError);
  if (bOK) {
    m_saved = at;
    if (m_bStoreFailed) GetMainLog().Write(u"Retry list: written to %s again", m_pStore->GetPath());
    m_bStoreFailed = FALSE;
  } else if (!m_bStoreFailed) {
    m_bStoreFailed = TRUE;
    GetMainLog().Write(u"Retry list: cannot keep the list in its file: %s", strError);
  }
}

std::list<CRetryList::CItem>::iterator CRetryList::FindLocked(std::uint64_t id) {
  return std::find_if(m_items.begin(), m_items.end(), [id](const CItem& i) { return i.id == id; });
}

CRetryList::CDeliveryClaim::~CDeliveryClaim() {
  if (m_pList) m_pList->ReleaseClaim(m_key);
}

CRetryList::CDeliveryClaim::CDeliveryClaim(CDeliveryClaim&& o) noexcept
    : m_pList(std::exchange(o.m_pList, nullptr)), m_key(std::move(o.m_key)) {}

CRetryList::CDeliveryClaim& CRetryList::CDeliveryClaim::operator=(CDeliveryClaim&& o) noexcept {
  if (this != &o) {
    if (m_pList) m_pList->ReleaseClaim(m_key);
    m_pList = std::exchange(o.m_pList, nullptr);
    m_key = std::move(o.m_key);
  }
  return *this;
}

CRetryList::CDeliveryClaim CRetryList::Claim(const CString& strAddress, const CString& strUserName) {
  CDeliveryClaim claim;
  auto key = std::make_pair(strAddress.Str(), strUserName.Str());
  std::unique_lock<std::mutex> l(m_claimLock);
  m_claimFree.wait(l, [&] { return m_claims.count(key) == 0; });
  m_claims.insert(key);
  claim.m_pList = this;
  claim.m_key = std::move(key);
  return claim;
}

CRetryList::CDeliveryClaim CRetryList::TryClaim(const CString& strAddress, const CString& strUserName) {
  CDeliveryClaim claim;
  auto key = std::make_pair(strAddress.Str(), strUserName.Str());
  std::lock_guard<std::mutex> l(m_claimLock);
  if (m_claims.count(key) != 0) return claim;
  m_claims.insert(key);
  claim.m_pList = this;
  claim.m_key = std::move(key);
  return claim;
}

void CRetryList::ReleaseClaim(const ClaimKey& key) {
  {
    std::lock_guard<std::mutex> l(m_claimLock);
    m_claims.erase(key);
  }
  m_claimFree.notify_all();
}

int CRetryList::Supersede(const CString& strAddress, const CString& strUserName, CLogFile* pLog) {
  int nRemoved = 0;
  {
    std::lock_guard<std::mutex> l(m_lock);
    // From the last entry to the first, as the distribution walks it.
    for (auto it = m_items.end(); it != m_items.begin();) {
      --it;
      if (it->pEntry->m_strAddress == strAddress && it->pEntry->m_strUserName == strUserName) {
        it = m_items.erase(it);
        ++nRemoved;
      }
    }
    if (nRemoved > 0) ++m_changes;
  }
  if (pLog) {
    for (int i = 0; i < nRemoved; ++i) pLog->Write(u"%s", u"  Retry .: Removing previous entries for this agent and username.");
  }
  if (nRemoved > 0) Persist();
  return nRemoved;
}

void CRetryList::Queue(std::unique_ptr<CRetryEntry> pEntry, CLogFile& log) {
  const CString strAddress = pEntry->m_strAddress, strUser = pEntry->m_strUserName;
  int nRemoved = 0;
  {
    std::lock_guard<std::mutex> l(m_lock);
    for (auto it = m_items.end(); it != m_items.begin();) {
      --it;
      if (it->pEntry->m_strAddress == strAddress && it->pEntry->m_strUserName == strUser) {
        it = m_items.erase(it);
        ++nRemoved;
      }
    }
    m_items.push_back(CItem{m_nextId++, std::move(pEntry)});
    ++m_changes;
  }
  for (int i = 0; i < nRemoved; ++i) log.Write(u"%s", u"  Retry .: Removing previous entries for this agent and username.");
  Persist();
  GetProductRegistryKey().SetBool(u"Retry-Show-Status", TRUE);
}

size_t CRetryList::GetCount() {
  std::lock_guard<std::mutex> l(m_lock);
  return m_items.size();
}

std::vector<CRetryEntry> CRetryList::Snapshot() {
  std::lock_guard<std::mutex> l(m_lock);
  std::vector<CRetryEntry> out;
  out.reserve(m_items.size());
  for (const CItem& i : m_items) out.push_back(*i.pEntry);
  return out;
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

namespace {

// A private log of the pass: buffered, no file, no echo, the next block
// number (numbered as the connections' blocks are, so that a pass and a
// connection never share one); the main log's trace level.
void MakePassLog(CLogFile& log) {
  log.MakePrivate(static_cast<int>(NextConnectionNumber()) - 100);
  log.SetTraceLevel(GetMainLog().GetTraceLevel());
  log.SetVerbose(TRUE);
}

}  // namespace

void CRetryList::RunPass(CRetryDeliverer& deliverer, const std::atomic<bool>* pStop) {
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
      for (const CItem& i : m_items) WriteListing(clear, ++n, *i.pEntry);
      m_items.clear();
      ++m_changes;
    }
    Persist();
    key.SetBool(u"Retry-Show-Status", TRUE);
    clear.PassBlockTo(GetMainLog());
  }

  std::vector<std::uint64_t> ids;
  {
    std::lock_guard<std::mutex> l(m_lock);
    ids.reserve(m_items.size());
    for (auto it = m_items.rbegin(); it != m_items.rend(); ++it) ids.push_back(it->id);
  }
  if (!ids.empty()) passLog.Trace(9, u"Retry list contains %d entries", static_cast<int>(ids.size()));

  BOOL bHeader = FALSE;
  auto header = [&] {
    if (bHeader) return;
    bHeader = TRUE;
    passLog.Write(u"Time ..: %s", strPassTime);
    passLog.Write(u"@@ %s: Retrying", strPassTime);
  };
  // Agents that could not be reached in this pass: their other entries wait
  // for the next pass.
  std::set<std::pair<std::u16string, int>> unreachable;
  BOOL bGaveUp = FALSE;

  for (std::uint64_t id : ids) {
    if (pStop && pStop->load()) break;
    const BOOL bEnabled = key.GetBool(u"Retry-Failed-Connex", 0);
    const std::int64_t nInterval = static_cast<std::int64_t>(key.GetDWORD(u"Retry-Every-Minutes", 0)) * 60;
    const std::int64_t nKeep = static_cast<std::int64_t>(key.GetDWORD(u"Retry-Give-Up-Hours", 0)) * 60;
    const std::int64_t now = Now();

    std::unique_ptr<CRetryEntry> pCopy;
    BOOL bGiveUp = FALSE;
    {
      std::lock_guard<std::mutex> l(m_lock);
      auto it = FindLocked(id);
      if (it == m_items.end()) continue;
      const CRetryEntry& e = *it->pEntry;
      if (!bEnabled || e.m_tQueued + nKeep < now) {
        bGiveUp = TRUE;
        pCopy = std::move(it->pEntry);
        m_items.erase(it);
        ++m_changes;
      } else if (e.m_tLastAttempt + nInterval > now ||
                 unreachable.count(std::make_pair(e.m_strAddress.Str(), e.m_nPort)) != 0) {
        continue;
      } else {
        pCopy = std::make_unique<CRetryEntry>(e);
      }
    }
    const CRetryEntry& entry = *pCopy;
    if (bGiveUp) {
      // Entries given up are written out with the next change the pass
      // saves, or at its end: a long list given up at once is one rewrite
      // of the file, not one per entry. Should the process end first, they
      // are restored and given up again.
      bGaveUp = TRUE;
      header();
      passLog.Write(u"%sRetrying, agent = '%s', username = '%s', since '%s' -", u"Info ..: ", entry.m_strLabel,
                    entry.m_strUserName, TimeText(entry.m_tQueued));
      passLog.Write(u"%sGiving up.", u"Error .: ");
      passLog.Write(u"%s", u"");
      continue;
    }

    // A delivery for the same agent and user in flight supersedes this
    // entry: leave it to that delivery.
    CDeliveryClaim claim = TryClaim(entry.m_strAddress, entry.m_strUserName);
    if (!claim.IsHeld()) continue;
    {
      std::lock_guard<std::mutex> l(m_lock);
      if (FindLocked(id) == m_items.end()) continue;
    }
    header();
    // Every later line of the pass, the agent's messages among them, is
    // masked with the entry's list.
    passLog.AddMasks(entry.m_astrMasks);
    passLog.Write(u"%sRetrying, agent = '%s', username = '%s', since '%s' -", u"Info ..: ", entry.m_strLabel,
                  entry.m_strUserName, TimeText(entry.m_tQueued));
    CRetryOutcome outcome = deliverer.Deliver(entry, passLog);
    if (!outcome.bDelivered) {
      passLog.Write(u"%s%s", u"Error .: ", outcome.strError);
      {
        std::lock_guard<std::mutex> l(m_lock);
        auto it = FindLocked(id);
        if (it != m_items.end()) {
          it->pEntry->m_tLastAttempt = Now();
          ++m_changes;
        }
      }
      Persist();
      if (outcome.bUnreachable) unreachable.insert(std::make_pair(entry.m_strAddress.Str(), entry.m_nPort));
    } else {
      passLog.Write(u"%sUpdate sent to agent", u"Info ..: ");
      {
        std::lock_guard<std::mutex> l(m_lock);
        auto it = FindLocked(id);
        if (it != m_items.end()) {
          m_items.erase(it);
          ++m_changes;
        }
      }
      Persist();
      key.SetBool(u"Retry-Show-Status", TRUE);
      MaskLines(outcome.astrScriptErrors, entry.m_astrMasks);
      MaskLines(outcome.astrScriptOutput, entry.m_astrMasks);
      ShowScriptMessages(passLog, CString(), outcome.astrScriptErrors);
      ShowScriptMessages(passLog, CString(), outcome.astrScriptOutput);
      passLog.Write(u"%s", u"  ----");
    }
  }
  if (bGaveUp) {
    Persist();
    key.SetBool(u"Retry-Show-Status", TRUE);
  }
  if (!passLog.GetBuffer().empty()) passLog.PassBlockTo(GetMainLog());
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
