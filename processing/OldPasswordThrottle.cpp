#include "processing/OldPasswordThrottle.h"

#include "support/ControllerSettings.h"

namespace {

CString AddressText(DWORD dwAddress) {
  CString s;
  s.Format(u"%u.%u.%u.%u", dwAddress >> 24, (dwAddress >> 16) & 0xFF, (dwAddress >> 8) & 0xFF, dwAddress & 0xFF);
  return s;
}

}  // namespace

COldPasswordLimits COldPasswordLimits::FromSettings() {
  COldPasswordLimits d;
  COldPasswordLimits l;
  l.dwAccountFailures = CControllerSettings::ReadDWORD(CControllerSettings::kOldPasswordAccountFailures,
                                                       d.dwAccountFailures);
  l.dwAddressFailures = CControllerSettings::ReadDWORD(CControllerSettings::kOldPasswordAddressFailures,
                                                       d.dwAddressFailures);
  l.dwWindowSeconds = CControllerSettings::ReadDWORD(CControllerSettings::kOldPasswordFailureWindow, d.dwWindowSeconds);
  l.dwLockoutSeconds = CControllerSettings::ReadDWORD(CControllerSettings::kOldPasswordLockout, d.dwLockoutSeconds);
  return l;
}

CString COldPasswordThrottle::AccountKey(const CString& strDomain, const CString& strUserName) {
  CString s = strDomain + u"\\" + strUserName;
  s.MakeUpper();
  return s;
}

template <typename Key>
COldPasswordThrottle::CEntry* COldPasswordThrottle::Follow(std::map<Key, CEntry>& entries, const Key& key,
                                                           std::uint64_t nNow) {
  auto it = entries.find(key);
  if (it != entries.end()) return &it->second;
  if (entries.size() >= kMaxFollowed) {
    for (auto e = entries.begin(); e != entries.end();) {
      const CEntry& v = e->second;
      bool bOver = nNow >= v.nLockedUntil && nNow >= v.nWindowStart + v.dwWindowSeconds;
      e = bOver ? entries.erase(e) : std::next(e);
    }
    if (entries.size() >= kMaxFollowed) return nullptr;
  }
  return &entries[key];
}

bool COldPasswordThrottle::Count(CEntry& e, DWORD dwLimit, std::uint64_t nNow, const COldPasswordLimits& limits) {
  if (e.dwFailures == 0 || nNow >= e.nWindowStart + e.dwWindowSeconds) {
    e.nWindowStart = nNow;
    e.dwFailures = 0;
  }
  e.dwWindowSeconds = limits.dwWindowSeconds;
  ++e.dwFailures;
  if (dwLimit == 0 || e.dwFailures < dwLimit || nNow < e.nLockedUntil) return false;
  e.nLockedUntil = nNow + limits.dwLockoutSeconds;
  e.dwFailures = 0;
  return true;
}

bool COldPasswordThrottle::IsLockedOut(const CString& strAccount, DWORD dwAddress, std::uint64_t nNow) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto a = m_accounts.find(strAccount);
  if (a != m_accounts.end() && nNow < a->second.nLockedUntil) return true;
  auto c = m_addresses.find(dwAddress);
  return c != m_addresses.end() && nNow < c->second.nLockedUntil;
}

void COldPasswordThrottle::RecordFailure(const CString& strAccount, DWORD dwAddress, std::uint64_t nNow,
                                         const COldPasswordLimits& limits, CStringArray& astrLines) {
  std::lock_guard<std::mutex> guard(m_lock);
  CString strLine;
  if (CEntry* e = Follow(m_accounts, strAccount, nNow); e && Count(*e, limits.dwAccountFailures, nNow, limits)) {
    strLine.Format(u"Warn ..: Old-password checks for %s locked out for %u seconds after %u failed checks",
                   strAccount, limits.dwLockoutSeconds, limits.dwAccountFailures);
    astrLines.push_back(strLine);
  }
  if (CEntry* e = Follow(m_addresses, dwAddress, nNow); e && Count(*e, limits.dwAddressFailures, nNow, limits)) {
    strLine.Format(u"Warn ..: Old-password checks from client %s locked out for %u seconds after %u failed checks",
                   AddressText(dwAddress), limits.dwLockoutSeconds, limits.dwAddressFailures);
    astrLines.push_back(strLine);
  }
}

void COldPasswordThrottle::RecordSuccess(const CString& strAccount) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_accounts.erase(strAccount);
}

COldPasswordThrottle& GetOldPasswordThrottle() {
  static COldPasswordThrottle throttle;
  return throttle;
}
