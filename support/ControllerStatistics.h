// CControllerStatistics: what the controller has done since it started, for
// its status file and metrics (service/StatusFile.h): connections accepted
// and turned away, requests by kind and result, and for each agent its
// deliveries, the last success and failure and the failures in a row.
//
// One process-wide object (GetControllerStatistics). The counters only
// grow. Every count may come from any thread; the per-agent figures are
// kept under a lock of their own. A count that changes the controller's
// state as an administrator sees it (an agent failing or recovering)
// wakes the status writer through the handler given to SetChangeHandler.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/CString.h"
#include "platform/Types.h"

// What a request asked for, or why none was read.
enum class ERequestKind {
  kValidateOld,  // flag 0x40
  kValidateNew,  // flag 0x10
  kForward,      // flag 0x08 alone
  kNoCheck,      // none of them
  kNotAllowed,   // the client's address is not allowed
  kInvalid,      // the packet or its fields were refused
  kIncomplete,   // no whole request arrived in time, or the client left
  kCount
};

// The name of a kind in the status file and the metrics ("validate_old").
const char* RequestKindName(ERequestKind kind);

struct CAgentFigures {
  CString strLabel;
  std::uint64_t nDelivered = 0;
  std::uint64_t nFailed = 0;
  std::uint64_t nConsecutiveFailures = 0;
  std::int64_t tLastSuccess = 0;  // Unix time; 0: never
  std::int64_t tLastFailure = 0;
  CString strLastFailure;
};

class CControllerStatistics {
 public:
  void CountConnectionAccepted() { m_nAccepted.fetch_add(1, std::memory_order_relaxed); }
  void CountConnectionTurnedAway() { m_nTurnedAway.fetch_add(1, std::memory_order_relaxed); }
  void CountRequest(ERequestKind kind, bool bAccepted);
  // A delivery to the agent at strAddress:nPort (its label as the main
  // analysis gave it), first or from the retry list.
  void CountDelivery(const CString& strLabel, const CString& strAddress, int nPort, bool bDelivered,
                     const CString& strError);

  std::uint64_t GetAccepted() const { return m_nAccepted.load(std::memory_order_relaxed); }
  std::uint64_t GetTurnedAway() const { return m_nTurnedAway.load(std::memory_order_relaxed); }
  std::uint64_t GetRequests(ERequestKind kind, bool bAccepted) const;
  // The agents by "address:port", in that order.
  std::map<CString, CAgentFigures> GetAgents() const;

  // Called (on the counting thread) when an agent's state changes.
  void SetChangeHandler(void (*pHandler)()) { m_pHandler.store(pHandler); }
  // Every figure back to 0 (tests).
  void Reset();

 private:
  std::atomic<std::uint64_t> m_nAccepted{0};
  std::atomic<std::uint64_t> m_nTurnedAway{0};
  std::array<std::array<std::atomic<std::uint64_t>, 2>, static_cast<size_t>(ERequestKind::kCount)> m_anRequests{};
  mutable std::mutex m_lock;
  std::map<CString, CAgentFigures> m_agents;
  std::atomic<void (*)()> m_pHandler{nullptr};
};

CControllerStatistics& GetControllerStatistics();
