#include "processing/Forwarding.h"

#include <mutex>

#include "agent/AgentSession.h"
#include "listener/Connection.h"
#include "platform/Time.h"
#include "processing/NewPasswordValidation.h"
#include "processing/ScriptMarkers.h"
#include "script/ScriptRunner.h"
#include "support/ControllerSettings.h"
#include "support/ControllerStatistics.h"
#include "support/Masking.h"
#include "support/PerlValue.h"
#include "support/RegistryKey.h"
#include "support/TextFile.h"
#include "support/TextHelpers.h"

namespace {

void WipeLines(CStringArray& arrLines) {
  for (CString& line : arrLines) line.Wipe();
  arrLines.clear();
}

std::mutex& DeliveryLock() {
  static std::mutex lock;
  return lock;
}

AgentDelivery& DeliverySlot() {
  static AgentDelivery delivery;
  return delivery;
}

// Serves the agent through an agent session: the session is dropped before
// the caller touches the entry again.
CRetryOutcome SessionDelivery(const CRetryEntry& agent, CLogFile& log, BOOL bTestMode, const CStringArray& masks) {
  CRetryOutcome o;
  CAgentSession session(agent);
  o.bDelivered = session.Distribute(log, bTestMode, masks, o.strError);
  o.bUnreachable = !o.bDelivered && session.FailedBeforeSession();
  o.astrScriptErrors = session.GetScriptErrors();
  o.astrScriptOutput = session.GetScriptOutput();
  return o;
}

// Shows what an agent or a script returned, masked first.
void ShowMasked(CLogFile& log, const CString& strTitle, const CStringArray& arrLines, const CStringArray& arrMasks) {
  CStringArray astrMasked = arrLines;
  MaskLines(astrMasked, arrMasks);
  ShowScriptMessages(log, strTitle, astrMasked);
  WipeLines(astrMasked);
}

class CDeliveryRetrier : public CRetryDeliverer {
 public:
  CRetryOutcome Deliver(const CRetryEntry& entry, CLogFile& log) override {
    return GetAgentDelivery()(entry, log, FALSE, entry.m_astrMasks);
  }
  // The stop: the attempt in flight ends at once.
  void Abort() override { CAgentSession::AbortAll(); }
};

}  // namespace

AgentDelivery GetAgentDelivery() {
  AgentDelivery deliver;
  {
    std::lock_guard<std::mutex> l(DeliveryLock());
    const AgentDelivery& d = DeliverySlot();
    deliver = d ? d : AgentDelivery(SessionDelivery);
  }
  // Every delivery outside test mode, first or retried, counts for its
  // agent's figures (support/ControllerStatistics.h).
  return [deliver](const CRetryEntry& agent, CLogFile& log, BOOL bTestMode, const CStringArray& masks) {
    CRetryOutcome o = deliver(agent, log, bTestMode, masks);
    if (!bTestMode)
      GetControllerStatistics().CountDelivery(agent.m_strLabel, agent.m_strAddress, agent.m_nPort, o.bDelivered != FALSE,
                                              o.strError);
    return o;
  };
}

void SetAgentDelivery(AgentDelivery delivery) {
  std::lock_guard<std::mutex> l(DeliveryLock());
  DeliverySlot() = std::move(delivery);
}

std::unique_ptr<CRetryDeliverer> MakeRetryDeliverer() { return std::make_unique<CDeliveryRetrier>(); }

void SelectAgents(CLogFile& log, const CStringArray& arrOutput, const CStringArray& arrMasks, AgentList& agents) {
  log.WriteDetail(u"Analyzing...");
  CRetryEntry* pCurrent = nullptr;
  const std::int64_t now = static_cast<std::int64_t>(CTime::GetCurrentTime().GetTime());
  for (const CString& line : arrOutput) {
    if (line.Left(5) == u"{{** ") continue;
    if (line.Left(4) == u"{{--") {
      pCurrent = nullptr;
      continue;
    }
    if (line.Left(5) == u"{{++ ") {
      CString strLine = line;
      ReplaceFirstNoCase(strLine, u"  ", u" ");
      CStringArray parts;
      SplitAtText(strLine, u" ", parts);
      if (parts.size() < 4) {
        log.WriteError(u"Invalid agent definition: ", line);
        log.SetVerbose(TRUE);
        continue;
      }
      auto pAgent = std::make_unique<CRetryEntry>();
      pAgent->m_strAddress = parts[1];
      pAgent->m_nPort = TextToInt(parts[2]);
      pAgent->m_strLabel = JoinLines(CStringArray(parts.begin() + 3, parts.end()), u" ");
      pAgent->m_tLastAttempt = pAgent->m_tQueued = now;
      pAgent->m_astrScript.reserve(1000);
      pCurrent = pAgent.get();
      agents.push_back(std::move(pAgent));
      continue;
    }
    if (pCurrent) pCurrent->m_astrScript.push_back(line);
  }
  for (const auto& pAgent : agents) {
    CStringArray astrMasked = pAgent->m_astrScript;
    MaskLines(astrMasked, arrMasks);
    log.DumpResult(u"Processing", FormatText(u"Agent = %s, port = %u", pAgent->m_strAddress, pAgent->m_nPort),
                   astrMasked);
    WipeLines(astrMasked);
  }
}

namespace {

constexpr const char16_t* kSupersededLine =
    u"  Retry .: A newer change for this agent and username is queued or delivered; this one is dropped.";
constexpr const char16_t* kUnkeptLine =
    u"  Retry .: The delivery could not be kept in the retry file; it waits until the file can be written.";
constexpr const char16_t* kQueuedBehindLine =
    u"  Retry .: A delivery for this agent and username is still in flight; this one is queued to follow it.";

// Serves one agent outside test mode, as the retry list planned it: the
// delivery is attempted only when its entry is kept and its triple is not in
// flight; a failure stays queued when retries are on.
void DeliverPlanned(CLogFile& log, const AgentDelivery& deliver, const CRetryList::CPlanned& plan,
                    const CStringArray& arrMasks) {
  CRetryList& retryList = GetRetryList();
  for (int i = 0; i < plan.nReplaced; ++i) {
    log.Write(u"%s", u"  Retry .: Removing previous entries for this agent and username.");
  }
  switch (plan.kind) {
    case CRetryList::CPlanned::kSuperseded:
      log.Write(u"%s", kSupersededLine);
      return;
    case CRetryList::CPlanned::kUnkept:
      log.Write(u"%s", kUnkeptLine);
      return;
    case CRetryList::CPlanned::kDeliver:
      break;
  }
  // A delivery of the same agent and user in flight is waited for, within
  // a limit; a newer change meanwhile ends the wait and takes over.
  CRetryList::CDeliveryClaim claim = retryList.Claim(plan.nEntry, true);
  if (claim.GetState() == CRetryList::CDeliveryClaim::kGone) {
    log.Write(u"%s", u"  Retry .: A newer change for this agent and username arrived meanwhile; this one is dropped.");
    return;
  }
  if (claim.GetState() == CRetryList::CDeliveryClaim::kBusy) {
    log.Write(u"%s", kQueuedBehindLine);
    return;
  }
  CRetryOutcome outcome = deliver(claim.Entry(), log, FALSE, arrMasks);
  if (!outcome.bDelivered) {
    log.Write(u"  Error .: %s", outcome.strError);
    CRegistryKey& key = GetProductRegistryKey();
    const DWORD dwEvery = key.GetDWORD(u"Retry-Every-Minutes", 0);
    const DWORD dwGiveUp = key.GetDWORD(u"Retry-Give-Up-Hours", 0);
    log.Write(u"  Retry .: Enabled every %u minutes for %u minutes.", dwEvery, dwGiveUp);
    retryList.Finish(claim, FALSE, dwEvery != 0);
    if (dwEvery != 0) {
      key.SetBool(u"Retry-Show-Status", TRUE);
    } else {
      // The client was told its change was accepted: say plainly that it
      // is gone.
      log.Write(u"  Warn ..: Retries are off: this delivery is not queued and is lost.");
    }
  } else {
    retryList.Finish(claim, TRUE, FALSE);
  }
  ShowMasked(log, CString(), outcome.astrScriptErrors, arrMasks);
  ShowMasked(log, CString(), outcome.astrScriptOutput, arrMasks);
}

}  // namespace

void DistributeToAgents(CLogFile& log, BOOL bTestMode, const CString& strUserName, const CStringArray& arrMasks,
                        const AgentList& agents, std::uint64_t nSequence) {
  const int nAgents = static_cast<int>(agents.size());
  log.Write(u"Distributing to %d agent(s)", nAgents);
  const AgentDelivery deliver = GetAgentDelivery();
  // Outside test mode every delivery is kept before its first attempt, and
  // superseded by what is newer for its agent and user (the retry list's
  // order rule).
  std::vector<CRetryList::CPlanned> plans;
  if (!bTestMode) {
    std::vector<const CRetryEntry*> view;
    view.reserve(agents.size());
    for (const auto& pAgent : agents) view.push_back(pAgent.get());
    plans = GetRetryList().Plan(nSequence, strUserName, arrMasks, view);
  }
  int n = 0;
  for (const auto& pAgent : agents) {
    const CRetryEntry& agent = *pAgent;
    log.Write(u"Agent %d/%d: %s", ++n, nAgents, agent.m_strLabel);
    if (!bTestMode) {
      DeliverPlanned(log, deliver, plans[static_cast<size_t>(n - 1)], arrMasks);
    } else {
      CRetryOutcome outcome = deliver(agent, log, TRUE, arrMasks);
      if (!outcome.bDelivered) log.Write(u"  Error .: %s", outcome.strError);
      ShowMasked(log, CString(), outcome.astrScriptErrors, arrMasks);
      ShowMasked(log, CString(), outcome.astrScriptOutput, arrMasks);
    }
    log.Write(u"%s", u"  ----");
  }
  log.Write(u"%s", u"Finished");
}

void ForwardPassword(CLogFile& log, const CString& strSystem, const CString& strUserName, const CString& strPassword,
                     const CString& strTimestamp, const CString& strHostName, const CString& strHostUser,
                     const CString& strHostType, BOOL bTestMode, std::uint64_t nSequence) {
  log.Write(u"Time ..: %s", LogTimeNow());
  log.Write(u"Password forward request from %s on %s (%s)", strUserName, strSystem, strHostType);

  CStringArray astrScript;
  BuildInputBlock(strSystem, strUserName, strPassword, strTimestamp, strHostName, strHostUser, strHostType,
                  astrScript, TRUE);
  // The log masks every line with the password's forms, and with what the
  // script declares secret once it has run.
  CStringArray astrMasks = MakePasswordMasks(strPassword);
  log.AddMasks(astrMasks);

  const CString strFile = CControllerSettings::GetMainScriptFile();
  CTextFile file(strFile);
  CStringArray astrFileLines;
  file.ReadLines(astrFileLines);
  if (!file.m_bOK) {
    log.WriteError(FormatText(u"Error loading script file '%s' -\n%s", strFile, file.m_strError));
    log.SetVerbose(TRUE);
    WipeLines(astrScript);
    WipeLines(astrMasks);
    if (nSequence != 0) GetRetryList().Resolve(nSequence);
    return;
  }
  astrScript.insert(astrScript.end(), astrFileLines.begin(), astrFileLines.end());
  log.Write(u"%s", u"Processing");
  log.WriteDetail(u"Main script file ..: %s", strFile);

  const BOOL bVerbose = CControllerSettings::IsOn(SETTING_VERBOSE);
  CScriptRunner runner(u"Processing", u"Main Analysis", astrScript, bVerbose, bVerbose, astrMasks, &log);
  runner.Run(0);
  const CStringArray& astrSecrets = runner.m_astrSecrets;

  ShowMasked(log, u"Processing> ", runner.m_astrPerlErrors, astrSecrets);
  DumpScriptRun(log, u"Main", astrScript, runner);
  ShowMasked(log, u"Processing> ", runner.m_astrPerlOutput, astrSecrets);

  if (runner.m_bRunFailed) {
    // Output of a run that was not carried out to its end chooses nothing:
    // a cut-off list of agents would be served as if it were the whole.
    log.WriteError(u"Main analysis could not be run; the password was not forwarded");
    if (nSequence != 0) GetRetryList().Resolve(nSequence);
  } else if (runner.m_astrPerlOutput.empty()) {
    log.Write(u"%s", u"No output returned");
    if (nSequence != 0) GetRetryList().Resolve(nSequence);
  } else {
    AgentList agents;
    SelectAgents(log, runner.m_astrPerlOutput, astrSecrets, agents);
    DistributeToAgents(log, bTestMode, strUserName, astrSecrets, agents, nSequence);
    // A request kept for forwarding that turned out to be in test mode
    // delivers nothing that needs keeping.
    if (bTestMode && nSequence != 0) GetRetryList().Resolve(nSequence);
    agents.clear();
  }
  WipeLines(astrScript);
  WipeLines(astrMasks);
}

void CConnection::ForwardPassword(const CString& strSystem, const CString& strUserName, const CString& strPassword,
                                  const CString& strTimestamp, const CString& strHostName, const CString& strHostUser,
                                  const CString& strHostType, BOOL bTestMode, std::uint64_t nSequence) {
  ::ForwardPassword(m_log, strSystem, strUserName, strPassword, strTimestamp, strHostName, strHostUser, strHostType,
                    bTestMode, nSequence);
}
