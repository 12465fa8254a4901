#include "tools/samba/SyncState.h"

#include <string>

#include "platform/AtomicFile.h"
#include "platform/Text.h"
#include "tools/samba/SambaLdif.h"

namespace {

constexpr size_t kMaxBytes = size_t{64} << 20;

bool ToNumber(std::string_view s, std::uint64_t& v) { return ParseDecimal(s, ~std::uint64_t{0}, v); }

}  // namespace

std::uint64_t CSyncState::DirectoryTime(std::int64_t nUnixSeconds) {
  return (static_cast<std::uint64_t>(nUnixSeconds) + 11644473600ull) * 10000000ull;
}

BOOL CSyncState::Load(std::uint64_t nNow, CString& strError) {
  m_accounts.clear();
  std::string bytes;
  const int n = ReadWholeFile(m_strPath, kMaxBytes, bytes, strError);
  if (n < 0) return FALSE;
  if (n == 0) {
    m_nSince = nNow;
    m_bFresh = true;
    return TRUE;
  }
  m_bFresh = false;
  bool bSince = false;
  size_t pos = 0;
  int nLine = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    const std::string_view line(bytes.data() + pos, end - pos);
    pos = end + 1;
    ++nLine;
    if (line.empty()) continue;
    const size_t nBlank = line.find(' ');
    std::uint64_t v = 0;
    if (nBlank == std::string_view::npos || nBlank == 0 || !ToNumber(line.substr(nBlank + 1), v)) {
      strError = FormatText(u"%s: line %d is not \"NAME NUMBER\"", m_strPath, nLine);
      return FALSE;
    }
    const std::string_view name = line.substr(0, nBlank);
    if (name == "since") {
      m_nSince = v;
      bSince = true;
    } else {
      m_accounts[FromUtf8(name)] = v;
    }
  }
  if (!bSince) {
    strError = FormatText(u"%s has no \"since\" line", m_strPath);
    return FALSE;
  }
  return TRUE;
}

bool CSyncState::IsNew(const CString& strGuid, std::uint64_t nPwdLastSet) const {
  const auto it = m_accounts.find(strGuid);
  if (it != m_accounts.end()) return it->second != nPwdLastSet;
  return nPwdLastSet >= m_nSince;
}

BOOL CSyncState::Record(const CString& strGuid, std::uint64_t nPwdLastSet, CString& strError) {
  m_accounts[strGuid] = nPwdLastSet;
  return Save(strError);
}

BOOL CSyncState::Save(CString& strError) const {
  std::string text = "since " + std::to_string(m_nSince) + "\n";
  for (const auto& [guid, value] : m_accounts) text += ToUtf8(guid) + " " + std::to_string(value) + "\n";
  return WriteFileAtomically(m_strPath, text.data(), text.size(), strError);
}
