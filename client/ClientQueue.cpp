#include "client/ClientQueue.h"

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/Text.h"
#include "support/Journal.h"

namespace {

// The records: 'A', the number (8 bytes, little-endian), the flags (4), the
// change and password marks (1 each), then the seven texts in UTF-8, each
// after its 4-byte length; and 'D' with the number of a request answered.
constexpr char kAdded = 'A';
constexpr char kDone = 'D';

void PutNumber(std::string& s, std::uint64_t n, int nBytes) {
  for (int i = 0; i < nBytes; ++i) s += static_cast<char>((n >> (8 * i)) & 0xFF);
}

bool GetNumber(const std::string& s, size_t& at, int nBytes, std::uint64_t& n) {
  if (s.size() - at < static_cast<size_t>(nBytes) || at > s.size()) return false;
  n = 0;
  for (int i = 0; i < nBytes; ++i) n |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  at += static_cast<size_t>(nBytes);
  return true;
}

// The texts of a request in their record order.
template <typename Request>
auto Texts(Request& r) {
  return std::array{&r.strUserName, &r.strSystem,   &r.strPassword, &r.strTimestamp,
                    &r.strHostName, &r.strHostType, &r.strHostUser};
}

// The record of an added request. The caller wipes it.
std::string AddedRecord(std::uint64_t nId, const CNotifyRequest& r) {
  std::string s;
  size_t nRoom = 32;
  for (const CString* p : Texts(r)) nRoom += 4 + static_cast<size_t>(p->GetLength()) * 3;
  // Reserved whole, so that no copy of the password is left in storage a
  // growing string gives up.
  s.reserve(nRoom);
  s += kAdded;
  PutNumber(s, nId, 8);
  PutNumber(s, r.dwFlags, 4);
  s += static_cast<char>(r.bChange ? 1 : 0);
  s += static_cast<char>(r.bPassword ? 1 : 0);
  for (const CString* p : Texts(r)) {
    std::string strUtf8 = ToUtf8(*p);
    PutNumber(s, strUtf8.size(), 4);
    s += strUtf8;
    SecureZero(strUtf8.data(), strUtf8.size());
  }
  return s;
}

std::string DoneRecord(std::uint64_t nId) {
  std::string s(1, kDone);
  PutNumber(s, nId, 8);
  return s;
}

bool ParseAdded(const std::string& s, std::uint64_t& nId, CNotifyRequest& r) {
  size_t at = 1;
  std::uint64_t nFlags = 0, nMarks = 0;
  if (!GetNumber(s, at, 8, nId) || !GetNumber(s, at, 4, nFlags) || !GetNumber(s, at, 2, nMarks)) return false;
  r.dwFlags = static_cast<DWORD>(nFlags);
  r.bChange = (nMarks & 0xFF) ? TRUE : FALSE;
  r.bPassword = (nMarks >> 8) ? TRUE : FALSE;
  for (CString* p : Texts(r)) {
    std::uint64_t nLength = 0;
    if (!GetNumber(s, at, 4, nLength) || nLength > s.size() - at) return false;
    *p = FromUtf8(std::string_view(s.data() + at, static_cast<size_t>(nLength)));
    at += static_cast<size_t>(nLength);
  }
  return at == s.size();
}

void Wipe(std::string& s) { SecureZero(s.data(), s.size()); }

}  // namespace

CClientQueue::CClientQueue(const CString& strPath, const CString& strKeyPath)
    : m_strPath(strPath), m_strKeyPath(strKeyPath) {}

CClientQueue::~CClientQueue() = default;

BOOL CClientQueue::Open(CString& strReport, CString& strError) {
  std::lock_guard<std::mutex> guard(m_lock);
  CSealKey key;
  if (!LoadOrCreateSealKey(m_strKeyPath, key, strError)) return FALSE;
  m_pJournal = std::make_unique<CJournal>(m_strPath, key);
  std::vector<std::string> records;
  if (!m_pJournal->Open(records, strReport, strError)) {
    m_pJournal.reset();
    return FALSE;
  }
  m_entries.clear();
  size_t nBad = 0;
  for (std::string& record : records) {
    std::uint64_t nId = 0;
    if (!record.empty() && record[0] == kAdded) {
      CNotifyRequest r;
      if (ParseAdded(record, nId, r)) m_entries[nId] = std::move(r);
      else ++nBad;
    } else if (record.size() == 9 && record[0] == kDone) {
      size_t at = 1;
      GetNumber(record, at, 8, nId);
      m_entries.erase(nId);
    } else {
      ++nBad;
    }
    if (nId >= m_nNextId) m_nNextId = nId + 1;
    Wipe(record);
  }
  if (nBad > 0) {
    if (!strReport.IsEmpty()) strReport += u"; ";
    strReport += FormatText(u"%u record(s) of an unknown form skipped", static_cast<DWORD>(nBad));
  }
  return TRUE;
}

BOOL CClientQueue::Add(const CNotifyRequest& request, std::uint64_t* pnId, CString& strError) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_pJournal) {
    strError = u"the queue is not open";
    return FALSE;
  }
  const std::uint64_t nId = m_nNextId;
  std::string record = AddedRecord(nId, request);
  const BOOL bKept = m_pJournal->Append(record, strError);
  Wipe(record);
  if (!bKept) return FALSE;
  ++m_nNextId;
  m_entries[nId] = request;
  if (pnId) *pnId = nId;
  return TRUE;
}

BOOL CClientQueue::RemoveLocked(std::uint64_t nId, CString& strError) {
  if (!m_pJournal->Append(DoneRecord(nId), strError)) return FALSE;
  m_entries.erase(nId);
  // Once the file holds far more records than requests are queued, it is
  // written afresh with the queued ones alone.
  if (m_pJournal->GetRecordCount() > 64 + 4 * m_entries.size()) return CompactLocked(strError);
  return TRUE;
}

BOOL CClientQueue::CompactLocked(CString& strError) {
  std::vector<std::string> records;
  records.reserve(m_entries.size());
  for (const auto& [nId, request] : m_entries) records.push_back(AddedRecord(nId, request));
  const BOOL bOk = m_pJournal->Rewrite(records, strError);
  for (std::string& record : records) Wipe(record);
  return bOk;
}

size_t CClientQueue::Drain(CControllerClient& client, const Report& report, CString& strError) {
  size_t nAnswered = 0;
  for (;;) {
    std::uint64_t nId = 0;
    CNotifyRequest request;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_pJournal || m_entries.empty()) return nAnswered;
      nId = m_entries.begin()->first;
      request = m_entries.begin()->second;
    }
    BYTE packet[PACKET_SIZE];
    CString strBuildError;
    NotifyOutcome outcome;
    CNotifyReply reply;
    CStringArray astrFailures;
    if (!BuildRequestPacket(request, packet, strBuildError)) {
      // A request that cannot be built never will be: it is given up.
      outcome = NotifyOutcome::kRejected;
      reply.strText = u"not sent: " + strBuildError;
    } else {
      outcome = client.Send(packet, reply, astrFailures);
      SecureZero(packet, sizeof packet);
    }
    if (outcome == NotifyOutcome::kNoReply) {
      CString strWhy;
      for (const CString& s : astrFailures) strWhy += (strWhy.IsEmpty() ? CString() : CString(u"; ")) + s;
      if (report) report(nId, request, outcome, strWhy);
      return nAnswered;
    }
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!RemoveLocked(nId, strError)) return nAnswered;
    }
    ++nAnswered;
    if (report) report(nId, request, outcome, reply.strText);
  }
}

size_t CClientQueue::GetCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_entries.size();
}
