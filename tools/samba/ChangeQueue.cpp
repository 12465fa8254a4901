#include "tools/samba/ChangeQueue.h"

#include <string>
#include <vector>

#include "platform/Text.h"
#include "platform/Time.h"
#include "tools/samba/SambaLdif.h"

// The records, in the journal's sealed blocks: "A" and the change's fields
// for an added change, "R" and the id for a removal. Each field is its length
// in decimal, ":" and its bytes, so that a password may hold any character.
// A record this code cannot read is damage of a kind the journal cannot see
// (it opened under the key); it is skipped, and the change it held is lost
// with a line in the report rather than sent wrong.

namespace {

void AddField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out.append(field);
}

bool TakeField(std::string_view& in, std::string& field) {
  const size_t nColon = in.find(':');
  if (nColon == std::string_view::npos || nColon == 0 || nColon > 8) return false;
  size_t n = 0;
  for (size_t i = 0; i < nColon; ++i) {
    if (in[i] < '0' || in[i] > '9') return false;
    n = n * 10 + static_cast<size_t>(in[i] - '0');
  }
  if (in.size() - nColon - 1 < n) return false;
  field.assign(in.substr(nColon + 1, n));
  in.remove_prefix(nColon + 1 + n);
  return true;
}

bool ToNumber(std::string_view s, std::uint64_t& v) { return ParseDecimal(s, ~std::uint64_t{0}, v); }

void Wipe(std::string& s) {
  SecureZero(s.data(), s.size());
  s.clear();
}

std::string EncodeAdd(const CQueuedChange& c) {
  std::string out = "A";
  AddField(out, std::to_string(c.nId));
  AddField(out, std::to_string(c.nTime));
  AddField(out, c.bChange ? "1" : "0");
  AddField(out, ToUtf8(c.strUser));
  AddField(out, ToUtf8(c.strSystem));
  std::string password = ToUtf8(c.strPassword);
  AddField(out, password);
  Wipe(password);
  return out;
}

bool DecodeAdd(std::string_view in, CQueuedChange& c) {
  std::string id, time, change, user, system, password;
  const bool bOk = TakeField(in, id) && TakeField(in, time) && TakeField(in, change) && TakeField(in, user) &&
                   TakeField(in, system) && TakeField(in, password) && in.empty();
  std::uint64_t nTime = 0;
  const bool bRead = bOk && ToNumber(id, c.nId) && ToNumber(time, nTime) && (change == "0" || change == "1");
  if (bRead) {
    c.nTime = static_cast<std::int64_t>(nTime);
    c.bChange = change == "1";
    c.strUser = FromUtf8(user);
    c.strSystem = FromUtf8(system);
    c.strPassword = FromUtf8(password);
  }
  Wipe(password);
  return bRead;
}

}  // namespace

CChangeQueue::CChangeQueue(const CString& strPath) : m_strPath(strPath) {}

CChangeQueue::~CChangeQueue() { Close(); }

BOOL CChangeQueue::Open(DWORD dwWaitMs, CString& strReport, CString& strError) {
  Close();
  strReport.Empty();
  const std::uint64_t nDeadline = GetTickCount64() + dwWaitMs;
  for (;;) {
    CFileException e;
    if (m_lock.Open(m_strPath + u".lock", CFile::modeReadWrite | CFile::modeCreate | CFile::modeNoTruncate |
                                              CFile::shareExclusive | CFile::modeNoInherit,
                    &e))
      break;
    if (e.m_cause != CFileException::sharingViolation) {
      strError = e.GetErrorMessage();
      return FALSE;
    }
    if (GetTickCount64() >= nDeadline) {
      strError = FormatText(u"%s is in use by another process", m_strPath);
      return FALSE;
    }
    Sleep(10);
  }

  CSealKey key;
  if (!LoadOrCreateSealKey(m_strPath + u".key", key, strError)) {
    m_lock.Abort();
    return FALSE;
  }
  auto journal = std::make_unique<CJournal>(m_strPath, key);
  std::vector<std::string> records;
  if (!journal->Open(records, strReport, strError)) {
    m_lock.Abort();
    return FALSE;
  }
  m_changes.clear();
  m_nNextId = 1;
  size_t nUnread = 0;
  for (std::string& record : records) {
    const std::string_view body = std::string_view(record).substr(record.empty() ? 0 : 1);
    if (!record.empty() && record[0] == 'A') {
      CQueuedChange c;
      if (DecodeAdd(body, c)) {
        if (c.nId >= m_nNextId) m_nNextId = c.nId + 1;
        m_changes.push_back(std::move(c));
      } else {
        ++nUnread;
      }
    } else if (!record.empty() && record[0] == 'R') {
      std::uint64_t nId = 0;
      if (!ToNumber(body, nId)) ++nUnread;
      for (auto it = m_changes.begin(); it != m_changes.end(); ++it) {
        if (it->nId == nId) {
          m_changes.erase(it);
          break;
        }
      }
    } else {
      ++nUnread;
    }
    Wipe(record);
  }
  if (nUnread > 0) {
    if (!strReport.IsEmpty()) strReport += u"; ";
    strReport += FormatText(u"%s: %u records could not be read and were skipped", m_strPath, unsigned(nUnread));
  }
  m_journal = std::move(journal);
  return TRUE;
}

void CChangeQueue::Close() {
  m_journal.reset();
  m_changes.clear();
  m_lock.Abort();
}

BOOL CChangeQueue::Add(CQueuedChange change, CString& strError) {
  if (!m_journal) {
    strError = u"the queue is not open";
    return FALSE;
  }
  change.nId = m_nNextId;
  std::string record = EncodeAdd(change);
  const BOOL bOk = m_journal->Append(record, strError);
  Wipe(record);
  if (!bOk) return FALSE;
  ++m_nNextId;
  m_changes.push_back(std::move(change));
  return TRUE;
}

BOOL CChangeQueue::Remove(std::uint64_t nId, CString& strError) {
  if (!m_journal) {
    strError = u"the queue is not open";
    return FALSE;
  }
  auto it = m_changes.begin();
  while (it != m_changes.end() && it->nId != nId) ++it;
  if (it == m_changes.end()) return TRUE;
  std::string record(1, 'R');
  record += std::to_string(nId);
  if (!m_journal->Append(record, strError)) return FALSE;
  m_changes.erase(it);
  // Empty: nothing sealed need stay. Grown: each live change is one record
  // of the new journal, the removals are gone.
  if (m_changes.empty() || m_journal->GetRecordCount() > 64 + 4 * m_changes.size()) {
    CString strCompactError;
    if (!Compact(strCompactError)) {
      // The removal is on the disk; the old journal stays in use.
    }
  }
  return TRUE;
}

BOOL CChangeQueue::Compact(CString& strError) {
  std::vector<std::string> records;
  records.reserve(m_changes.size());
  for (const CQueuedChange& c : m_changes) records.push_back(EncodeAdd(c));
  const BOOL bOk = m_journal->Rewrite(records, strError);
  for (std::string& r : records) Wipe(r);
  return bOk;
}
