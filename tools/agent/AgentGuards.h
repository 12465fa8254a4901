// What credflow-agent remembers across its connections to hold off a peer
// that tries keys or replays requests.
//
// CHandshakeRate: the handshakes each address started within the last
// minute. A request 24 answers one encipherment of the sender's challenge
// under every key, which an attacker can take offline against a word list:
// a limit per address and minute, and a log line for each failed
// handshake, keep such tries few and visible (random keys, made with
// "credflow-admin keys generate", make them hopeless).
//
// CFreshness: the latest controller time each controller address and key
// took a request 16 with. The controller's file names carry its time
// ("CredFlow-%08X-%04X-", seconds and milliseconds), which it makes
// strictly increasing; a request 16 whose time is not later than the last
// one taken from the same address and key, or further from this host's
// clock than the window, is refused as a replay. The times are kept in the
// file "freshness" of the working folder (mode 0600, one line "address
// slot milliseconds" each), so that they hold across restarts.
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
  // TRUE when the address may start one more handshake now (which counts).
  BOOL Admit(DWORD dwAddress, DWORD dwPerMinute);

 private:
  std::mutex m_lock;
  std::map<DWORD, std::deque<std::int64_t>> m_starts;  // steady milliseconds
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
  void Load(const CFolderHandle& folder);
  void Save(const CFolderHandle& folder);

  std::mutex m_lock;
  bool m_bLoaded = false;
  std::map<std::pair<DWORD, UINT>, std::uint64_t> m_latest;
};
