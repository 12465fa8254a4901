// What credflow-agent remembers across its connections to hold off a peer
// that tries keys or replays requests.
//
// CHandshakeRate: the handshakes each address left unfinished within the
// last minute. A request 24 answers one encipherment of the sender's
// challenge under every key, which an attacker can take offline against a
// word list: a limit per address and minute of handshakes that got that
// answer and did not succeed, and a log line for each, keep such tries few
// and visible (random keys, made with "credflow-admin keys generate", make
// them hopeless). A controller's handshakes succeed and never count, however
// many it makes.
//
// CFreshness: the latest controller time each controller address and key
// took a request 16 with. The controller's file names carry its time
// ("CredFlow-%08X-%04X-", seconds and milliseconds), which it makes
// strictly increasing; a request 16 whose time is not later than the last
// one taken from the same address and key, or further from this host's
// clock than the window, is refused as a replay. The times are kept in the
// file "freshness" of the working folder (mode 0600), so that they hold
// across restarts: one line of fixed width per address and key, "address
// slot milliseconds" in decimal, each time overwritten in place (a request
// 16 costs one write, not a new file).
//
// Threads: both may be used from every connection thread at once.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/CString.h"
#include "platform/Types.h"

class CFolderHandle;

class CHandshakeRate {
 public:
  // TRUE when the address left fewer than dwPerMinute handshakes unfinished
  // within the last minute.
  BOOL Admit(DWORD dwAddress, DWORD dwPerMinute);
  // One more unfinished handshake of the address.
  void Failed(DWORD dwAddress);

 private:
  std::mutex m_lock;
  std::map<DWORD, std::deque<std::int64_t>> m_failures;  // steady milliseconds
  void Forget(std::int64_t now);
};

class CFreshness {
 public:
  static constexpr const char16_t* kFileName = u"freshness";

  // The controller's time in milliseconds from a file name of request 16;
  // FALSE when the name carries none.
  static BOOL TimeOfName(const CString& strName, std::uint64_t& nMs);

  // TRUE, and the time taken as the latest, when nMs is later than the last
  // time of the address and key, and within dwWindowMs of nNowMs. FALSE
  // with the reason otherwise. The file goes into the folder (read on the
  // first call).
  BOOL Take(const CFolderHandle& folder, DWORD dwAddress, UINT nKey, std::uint64_t nMs, std::uint64_t nNowMs,
            DWORD dwWindowMs, CString& strReason);

 private:
  struct CEntry {
    std::uint64_t nMs = 0;
    size_t nLine = 0;
  };
  void Load(const CFolderHandle& folder);
  // Writes the entry's line in place.
  void Store(const std::pair<DWORD, UINT>& key, const CEntry& entry);

  std::mutex m_lock;
  bool m_bLoaded = false;
  NativeHandle m_hFile = kInvalidNativeHandle;
  std::map<std::pair<DWORD, UINT>, CEntry> m_latest;

 public:
  CFreshness() = default;
  ~CFreshness();
  CFreshness(const CFreshness&) = delete;
  CFreshness& operator=(const CFreshness&) = delete;
};
