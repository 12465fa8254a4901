// Throttling of old-password checks, so that they are no way to guess
// passwords or to learn which domains exist: failed checks are counted per
// account and per client address, and once either reaches its limit within
// the failure window, checks for that account or from that address are
// locked out for the lock-out time. A locked-out request gets the answer of
// a wrong password without a check. A confirmed password clears its
// account's count.
//
// Time is given by the caller in seconds of a steady clock. Threads: every
// member may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/CString.h"

struct COldPasswordLimits {
  DWORD dwAccountFailures = 10;
  DWORD dwAddressFailures = 100;
  DWORD dwWindowSeconds = 600;
  DWORD dwLockoutSeconds = 600;

  // The limits as the settings give them, these defaults for values that
  // are missing.
  static COldPasswordLimits FromSettings();
};

class COldPasswordThrottle {
 public:
  // The account a check is counted for: domain and user name, without regard
  // to case.
  static CString AccountKey(const CString& strDomain, const CString& strUserName);

  // Whether checks for the account or from the address are locked out.
  bool IsLockedOut(const CString& strAccount, DWORD dwAddress, std::uint64_t nNow);
  // Counts a failed check; a lock-out that it starts adds its log line to
  // astrLines (one per lock-out).
  void RecordFailure(const CString& strAccount, DWORD dwAddress, std::uint64_t nNow, const COldPasswordLimits& limits,
                     CStringArray& astrLines);
  void RecordSuccess(const CString& strAccount);

  // Accounts and addresses followed at most; past it, the ones whose
  // window and lock-out are over are forgotten, and new ones are not
  // followed until there is room.
  static constexpr size_t kMaxFollowed = 20000;

 private:
  struct CEntry {
    std::uint64_t nWindowStart = 0;
    std::uint64_t nLockedUntil = 0;
    DWORD dwFailures = 0;
    DWORD dwWindowSeconds = 0;
  };
  template <typename Key>
  static CEntry* Follow(std::map<Key, CEntry>& entries, const Key& key, std::uint64_t nNow);
  // Counts one failure; true when it starts a lock-out.
  static bool Count(CEntry& e, DWORD dwLimit, std::uint64_t nNow, const COldPasswordLimits& limits);

  std::mutex m_lock;
  std::map<CString, CEntry> m_accounts;
  std::map<DWORD, CEntry> m_addresses;
};

// The throttle of the controller's old-password checks.
COldPasswordThrottle& GetOldPasswordThrottle();
