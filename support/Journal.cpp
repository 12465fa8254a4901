#include "support/Journal.h"

#include <cstring>

#include "platform/AtomicFile.h"
#include "platform/Random.h"

namespace {

constexpr char kMagic[8] = {'K', 'O', 'R', 'J', 'R', 'N', 'L', '1'};
constexpr size_t kIdBytes = 16;
// The header's identity part, the associated data of every block.
constexpr size_t kIdentityBytes = sizeof kMagic + kIdBytes;
// The identity and the sealed empty block that proves the key.
constexpr size_t kHeaderBytes = kIdentityBytes + kSealOverheadBytes;
// A journal larger than this is not one this system wrote.
constexpr size_t kMaxFileBytes = size_t{1} << 30;

void PutU32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t GetU32(const std::string& s, size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

// The associated data of record n: the file's identity and the number.
std::string RecordAad(const std::string& identity, std::uint64_t n) {
  std::string aad = identity;
  for (int i = 0; i < 8; ++i) aad.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return aad;
}

BOOL SealRecord(const CSealKey& key, const std::string& identity, std::uint64_t n, const std::string& record,
                std::string& out, CString& strError) {
  const std::string aad = RecordAad(identity, n);
  std::string sealed;
  if (!SealBytes(key, aad.data(), aad.size(), record.data(), record.size(), sealed, strError)) return FALSE;
  PutU32(out, static_cast<std::uint32_t>(sealed.size()));
  out += sealed;
  return TRUE;
}

// A new header: fresh identity, and the empty block sealed under the key.
BOOL MakeHeader(const CSealKey& key, std::string& header, CString& strError) {
  header.assign(kMagic, sizeof kMagic);
  header.resize(kIdentityBytes);
  if (!FillSystemRandom(header.data() + sizeof kMagic, kIdBytes)) {
    strError = u"The system's random source failed";
    return FALSE;
  }
  std::string check;
  if (!SealBytes(key, header.data(), header.size(), nullptr, 0, check, strError)) return FALSE;
  header += check;
  return TRUE;
}

enum class Shape { kEmpty, kWhole, kTorn, kDamaged, kForeign };

struct CParsed {
  Shape shape = Shape::kEmpty;
  std::string identity;
  std::vector<std::string> records;
  size_t nGoodBytes = 0;  // bytes up to the end of the last good record
};

void Parse(const std::string& bytes, const CSealKey& key, CParsed& out) {
  out = CParsed();
  if (bytes.empty()) return;
  std::string plain;
  if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 ||
      !OpenSealed(key, bytes.data(), kIdentityBytes, bytes.data() + kIdentityBytes, kSealOverheadBytes, plain)) {
    out.shape = Shape::kForeign;
    return;
  }
  out.identity = bytes.substr(0, kIdentityBytes);
  size_t pos = kHeaderBytes;
  out.shape = Shape::kWhole;
  for (std::uint64_t n = 0; pos < bytes.size(); ++n) {
    const size_t left = bytes.size() - pos;
    if (left < 4) {
      out.shape = Shape::kTorn;
      break;
    }
    const size_t len = GetU32(bytes, pos);
    if (len > left - 4) {
      out.shape = Shape::kTorn;
      break;
    }
    const std::string aad = RecordAad(out.identity, n);
    if (len > CJournal::kMaxRecordBytes + kSealOverheadBytes ||
        !OpenSealed(key, aad.data(), aad.size(), bytes.data() + pos + 4, len, plain)) {
      out.shape = pos + 4 + len == bytes.size() ? Shape::kTorn : Shape::kDamaged;
      break;
    }
    out.records.push_back(std::move(plain));
    pos += 4 + len;
  }
  out.nGoodBytes = pos;
}

void WipeAll(std::vector<std::string>& records) {
  for (std::string& r : records) SecureZero(r.data(), r.size());
  records.clear();
}

}  // namespace

CJournal::CJournal(const CString& strPath, const CSealKey& key) : m_strPath(strPath), m_key(key) {}

CJournal::~CJournal() = default;

BOOL CJournal::Open(std::vector<std::string>& records, CString& strReport, CString& strError) {
  WipeAll(records);
  strReport.Empty();
  std::string bytes;
  if (!m_file.Open(m_strPath, kMaxFileBytes, bytes, strError)) return FALSE;
  CParsed parsed;
  Parse(bytes, m_key, parsed);
  const size_t nBytes = bytes.size();
  SecureZero(bytes.data(), bytes.size());
  switch (parsed.shape) {
    case Shape::kEmpty: {
      // A new journal: its header first.
      std::string header;
      if (!MakeHeader(m_key, header, strError) || !m_file.Append(header.data(), header.size(), strError)) {
        m_file.Close();
        return FALSE;
      }
      m_header = header.substr(0, kIdentityBytes);
      m_nRecords = 0;
      return TRUE;
    }
    case Shape::kWhole:
      break;
    case Shape::kTorn:
      if (!m_file.Truncate(parsed.nGoodBytes, strError)) {
        m_file.Close();
        WipeAll(parsed.records);
        return FALSE;
      }
      strReport = FormatText(u"%s: a record cut short at the end (%u bytes) was dropped", m_strPath,
                             static_cast<unsigned>(nBytes - parsed.nGoodBytes));
      break;
    case Shape::kDamaged:
    case Shape::kForeign: {
      // Kept for inspection; what could be read goes into a new file.
      m_file.Close();
      const CString strAside = MoveFileAside(m_strPath, u".damaged");
      if (strAside.IsEmpty()) {
        WipeAll(parsed.records);
        strError =
            FormatText(u"%s cannot be read with this key and cannot be set aside; it is left as it is", m_strPath);
        return FALSE;
      }
      strReport = parsed.shape == Shape::kForeign
                      ? FormatText(u"%s is not a journal of this key; set aside as %s", m_strPath, strAside)
                      : FormatText(u"%s is damaged after %u records; set aside as %s, the %u records before kept",
                                   m_strPath, static_cast<unsigned>(parsed.records.size()), strAside,
                                   static_cast<unsigned>(parsed.records.size()));
      m_header.clear();
      if (!Rewrite(parsed.records, strError)) {
        m_file.Close();
        WipeAll(parsed.records);
        return FALSE;
      }
      records = std::move(parsed.records);
      return TRUE;
    }
  }
  m_header = parsed.identity;
  m_nRecords = parsed.records.size();
  records = std::move(parsed.records);
  return TRUE;
}

BOOL CJournal::Append(const std::string& record, CString& strError, bool bFlush) {
  if (!m_file.IsOpen() || m_header.empty()) {
    strError = FormatText(u"%s is not open", m_strPath);
    return FALSE;
  }
  if (record.size() > kMaxRecordBytes) {
    strError = FormatText(u"A record of %u bytes is too large for %s", static_cast<unsigned>(record.size()), m_strPath);
    return FALSE;
  }
  std::string out;
  if (!SealRecord(m_key, m_header, m_nRecords, record, out, strError)) return FALSE;
  if (!m_file.Append(out.data(), out.size(), strError, bFlush)) return FALSE;
  ++m_nRecords;
  return TRUE;
}

BOOL CJournal::Rewrite(const std::vector<std::string>& records, CString& strError) {
  std::string header;
  if (!MakeHeader(m_key, header, strError)) return FALSE;
  const std::string identity = header.substr(0, kIdentityBytes);
  std::string bytes = header;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].size() > kMaxRecordBytes) {
      strError =
          FormatText(u"A record of %u bytes is too large for %s", static_cast<unsigned>(records[i].size()), m_strPath);
      return FALSE;
    }
    if (!SealRecord(m_key, identity, i, records[i], bytes, strError)) return FALSE;
  }
  // The file is closed for the replacement (Windows renames over no open
  // file) and the new one opened in its place; when the replacement fails,
  // the old file is opened again and stays in use.
  m_file.Close();
  const BOOL bWritten = WriteFileAtomically(m_strPath, bytes.data(), bytes.size(), strError);
  std::string reread;
  CString strOpenError;
  const BOOL bOpened = m_file.Open(m_strPath, kMaxFileBytes, reread, strOpenError);
  if (!bOpened) {
    if (bWritten) strError = strOpenError;
    m_header.clear();
    return FALSE;
  }
  if (!bWritten) return FALSE;
  m_header = identity;
  m_nRecords = records.size();
  return TRUE;
}

int CJournal::Read(const CString& strPath, const CSealKey& key, std::vector<std::string>& records, CString& strReport) {
  WipeAll(records);
  strReport.Empty();
  std::string bytes;
  CString strError;
  const int nRead = ReadWholeFile(strPath, kMaxFileBytes, bytes, strError);
  if (nRead <= 0) {
    strReport = strError;
    return nRead;
  }
  CParsed parsed;
  Parse(bytes, key, parsed);
  SecureZero(bytes.data(), bytes.size());
  switch (parsed.shape) {
    case Shape::kForeign:
      strReport = FormatText(u"%s is not a journal of this key", strPath);
      return -1;
    case Shape::kTorn:
      strReport = FormatText(u"%s ends in a record cut short", strPath);
      break;
    case Shape::kDamaged:
      strReport = FormatText(u"%s is damaged after %u records", strPath, static_cast<unsigned>(parsed.records.size()));
      break;
    default:
      break;
  }
  records = std::move(parsed.records);
  return 1;
}
