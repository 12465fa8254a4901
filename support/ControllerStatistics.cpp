#include "support/ControllerStatistics.h"

#include <ctime>

#include "platform/Text.h"

const char* RequestKindName(ERequestKind kind) {
  switch (kind) {
    case ERequestKind::kValidateOld:
      return "validate_old";
    case ERequestKind::kValidateNew:
      return "validate_new";
    case ERequestKind::kForward:
      return "forward";
    case ERequestKind::kNoCheck:
      return "no_check";
    case ERequestKind::kNotAllowed:
      return "not_allowed";
    case ERequestKind::kInvalid:
      return "invalid";
    case ERequestKind::kIncomplete:
      return "incomplete";
    default:
      return "unknown";
  }
}

void CControllerStatistics::CountRequest(ERequestKind kind, bool bAccepted) {
  if (kind >= ERequestKind::kCount) return;
  m_anRequests[static_cast<size_t>(kind)][bAccepted ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t CControllerStatistics::GetRequests(ERequestKind kind, bool bAccepted) const {
  if (kind >= ERequestKind::kCount) return 0;
  return m_anRequests[static_cast<size_t>(kind)][bAccepted ? 0 : 1].load(std::memory_order_relaxed);
}

void CControllerStatistics::CountDelivery(const CString& strLabel, const CString& strAddress, int nPort,
                                          bool bDelivered, const CString& strError) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  bool bChanged = false;
  {
    std::lock_guard<std::mutex> l(m_lock);
    CAgentFigures& f = m_agents[FormatText(u"%s:%d", strAddress, nPort)];
    f.strLabel = strLabel;
    if (bDelivered) {
      bChanged = f.nConsecutiveFailures != 0 || f.nDelivered == 0;
      ++f.nDelivered;
      f.nConsecutiveFailures = 0;
      f.tLastSuccess = now;
    } else {
      bChanged = f.nConsecutiveFailures == 0;
      ++f.nFailed;
      ++f.nConsecutiveFailures;
      f.tLastFailure = now;
      f.strLastFailure = strError;
    }
  }
  if (bChanged) {
    if (void (*p)() = m_pHandler.load()) p();
  }
}

std::map<CString, CAgentFigures> CControllerStatistics::GetAgents() const {
  std::lock_guard<std::mutex> l(m_lock);
  return m_agents;
}

void CControllerStatistics::Reset() {
  m_nAccepted = 0;
  m_nTurnedAway = 0;
  for (auto& kind : m_anRequests)
    for (auto& n : kind) n = 0;
  std::lock_guard<std::mutex> l(m_lock);
  m_agents.clear();
}

CControllerStatistics& GetControllerStatistics() {
  // Never destroyed: connection threads may still count while the process ends.
  static CControllerStatistics* p = new CControllerStatistics;
  return *p;
}
