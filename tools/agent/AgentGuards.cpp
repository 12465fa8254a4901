#include "tools/agent/AgentGuards.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/FolderHandle.h"
#include "platform/Text.h"

namespace {

constexpr size_t kMaxFreshnessBytes = 1 << 20;

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool HexDigits(const std::u16string& s, size_t at, size_t n, std::uint64_t& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (size_t i = at; i < at + n; ++i) {
    const char16_t c = s[i];
    int d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return true;
}

}  // namespace

void CHandshakeRate::Forget(std::int64_t now) {
  // Addresses with no failure in the last minute are forgotten.
  for (auto it = m_failures.begin(); it != m_failures.end();) {
    while (!it->second.empty() && now - it->second.front() >= 60000) it->second.pop_front();
    it = it->second.empty() ? m_failures.erase(it) : std::next(it);
  }
}

BOOL CHandshakeRate::Admit(DWORD dwAddress, DWORD dwPerMinute) {
  std::lock_guard<std::mutex> l(m_lock);
  Forget(SteadyMs());
  const auto it = m_failures.find(dwAddress);
  return it == m_failures.end() || it->second.size() < dwPerMinute ? TRUE : FALSE;
}

void CHandshakeRate::Failed(DWORD dwAddress) {
  const std::int64_t now = SteadyMs();
  std::lock_guard<std::mutex> l(m_lock);
  Forget(now);
  m_failures[dwAddress].push_back(now);
}

BOOL CFreshness::TimeOfName(const CString& strName, std::uint64_t& nMs) {
  // "CredFlow-" 8 hexadecimal digits "-" 4 hexadecimal digits "-".
  const std::u16string& s = strName.Str();
  static const std::u16string kPrefix = u"CredFlow-";
  if (s.compare(0, kPrefix.size(), kPrefix) != 0) return FALSE;
  std::uint64_t nSeconds = 0, nMilli = 0;
  const size_t p = kPrefix.size();
  if (!HexDigits(s, p, 8, nSeconds) || s.size() <= p + 14 || s[p + 8] != u'-' || !HexDigits(s, p + 9, 4, nMilli) ||
      s[p + 13] != u'-' || nMilli > 999)
    return FALSE;
  nMs = nSeconds * 1000 + nMilli;
  return TRUE;
}

CFreshness::~CFreshness() { CloseNativeHandle(m_hFile); }

namespace {

// "%010lu %010u %020llu\n"
constexpr size_t kLineBytes = 10 + 1 + 10 + 1 + 20 + 1;

std::string Line(DWORD dwAddress, UINT nKey, std::uint64_t nMs) {
  char line[kLineBytes + 1];
  std::snprintf(line, sizeof line, "%010lu %010u %020llu\n", static_cast<unsigned long>(dwAddress), nKey,
                static_cast<unsigned long long>(nMs));
  return std::string(line, kLineBytes);
}

}  // namespace

void CFreshness::Load(const CFolderHandle& folder) {
  m_bLoaded = true;
  std::string bytes;
  bool bTruncated = false;
  CString strError;
  folder.ReadFile(kFileName, kMaxFreshnessBytes, bytes, bTruncated, strError);
  bool bFixed = bytes.size() % kLineBytes == 0;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    const std::string line = bytes.substr(pos, end - pos);
    if (end - pos + 1 != kLineBytes) bFixed = false;
    pos = end + 1;
    unsigned long dwAddress = 0, nKey = 0;
    unsigned long long nMs = 0;
    if (std::sscanf(line.c_str(), "%lu %lu %llu", &dwAddress, &nKey, &nMs) == 3) {
      CEntry& e = m_latest[{static_cast<DWORD>(dwAddress), static_cast<UINT>(nKey)}];
      if (nMs > e.nMs) e.nMs = nMs;
    } else {
      bFixed = false;
    }
  }
  // The lines are written again in the fixed form when the file is not in
  // it (or a line was damaged), then overwritten in place.
  std::string text;
  size_t nLine = 0;
  for (auto& [key, e] : m_latest) {
    e.nLine = nLine++;
    text += Line(key.first, key.second, e.nMs);
  }
  if (!bFixed || text.size() != bytes.size()) folder.ReplaceFile(kFileName, text.data(), text.size(), strError);
  m_hFile = folder.OpenFileForUpdate(kFileName, strError);
}

void CFreshness::Store(const std::pair<DWORD, UINT>& key, const CEntry& entry) {
  if (m_hFile == kInvalidNativeHandle) return;
  const std::string line = Line(key.first, key.second, entry.nMs);
  WriteFileAt(m_hFile, static_cast<std::uint64_t>(entry.nLine) * kLineBytes, line.data(), line.size());
}

BOOL CFreshness::Take(const CFolderHandle& folder, DWORD dwAddress, UINT nKey, std::uint64_t nMs,
                      std::uint64_t nNowMs, DWORD dwWindowMs, CString& strReason) {
  const std::uint64_t nDistance = nMs > nNowMs ? nMs - nNowMs : nNowMs - nMs;
  if (nDistance > dwWindowMs) {
    strReason = FormatText(u"the controller's time in the file names is %u seconds from this host's clock (at most %u "
                           u"are taken): a replayed request, or clocks out of step",
                           static_cast<unsigned>(nDistance / 1000), static_cast<unsigned>(dwWindowMs / 1000));
    return FALSE;
  }
  std::lock_guard<std::mutex> l(m_lock);
  if (!m_bLoaded) Load(folder);
  const std::pair<DWORD, UINT> key{dwAddress, nKey};
  auto it = m_latest.find(key);
  if (it == m_latest.end()) {
    it = m_latest.emplace(key, CEntry{0, m_latest.size()}).first;
  } else if (nMs <= it->second.nMs) {
    strReason = FormatText(u"the controller's time in the file names is not later than that of a request already "
                           u"taken (%u ms earlier or the same): a replayed request",
                           static_cast<unsigned>(it->second.nMs - nMs));
    return FALSE;
  }
  it->second.nMs = nMs;
  Store(key, it->second);
  return TRUE;
}
