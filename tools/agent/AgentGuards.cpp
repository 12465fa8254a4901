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

BOOL CHandshakeRate::Admit(DWORD dwAddress, DWORD dwPerMinute) {
  const std::int64_t now = SteadyMs();
  std::lock_guard<std::mutex> l(m_lock);
  // Addresses with no start in the last minute are forgotten.
  for (auto it = m_starts.begin(); it != m_starts.end();) {
    while (!it->second.empty() && now - it->second.front() >= 60000) it->second.pop_front();
    it = it->second.empty() ? m_starts.erase(it) : std::next(it);
  }
  std::deque<std::int64_t>& starts = m_starts[dwAddress];
  if (starts.size() >= dwPerMinute) return FALSE;
  starts.push_back(now);
  return TRUE;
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

void CFreshness::Load(const CFolderHandle& folder) {
  m_bLoaded = true;
  std::string bytes;
  bool bTruncated = false;
  CString strError;
  if (folder.ReadFile(kFileName, kMaxFreshnessBytes, bytes, bTruncated, strError) != 1) return;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    const std::string line = bytes.substr(pos, end - pos);
    pos = end + 1;
    unsigned long dwAddress = 0, nKey = 0;
    unsigned long long nMs = 0;
    if (std::sscanf(line.c_str(), "%lu %lu %llu", &dwAddress, &nKey, &nMs) == 3) {
      std::uint64_t& latest = m_latest[{static_cast<DWORD>(dwAddress), static_cast<UINT>(nKey)}];
      if (nMs > latest) latest = nMs;
    }
  }
}

void CFreshness::Save(const CFolderHandle& folder) {
  std::string text;
  for (const auto& [key, nMs] : m_latest) {
    char line[64];
    std::snprintf(line, sizeof line, "%lu %u %llu\n", static_cast<unsigned long>(key.first), key.second,
                  static_cast<unsigned long long>(nMs));
    text += line;
  }
  CString strError;
  folder.ReplaceFile(kFileName, text.data(), text.size(), strError);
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
  std::uint64_t& latest = m_latest[{dwAddress, nKey}];
  if (nMs <= latest) {
    strReason = FormatText(u"the controller's time in the file names is not later than that of a request already "
                           u"taken (%u ms earlier or the same): a replayed request",
                           static_cast<unsigned>(latest - nMs));
    return FALSE;
  }
  latest = nMs;
  Save(folder);
  return TRUE;
}
