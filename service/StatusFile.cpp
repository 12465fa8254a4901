#include "service/StatusFile.h"

#include <ctime>
#include <map>
#include <system_error>

#include "listener/RetryList.h"
#include "log/LogFile.h"
#include "platform/AtomicFile.h"
#include "platform/DataFolder.h"
#include "platform/Module.h"
#include "platform/Text.h"
#include "support/ControllerSettings.h"
#include "support/ControllerStatistics.h"

namespace {

// A text for one field of the status file: tabs, line ends and every other
// control character become blanks.
std::string Field(const CString& s) {
  std::string out = ToUtf8(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

// A label value of the text format: backslash, quote and line feed escaped.
std::string LabelValue(const CString& s) {
  std::string out;
  for (char c : Field(s)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string Number(std::uint64_t n) { return std::to_string(n); }
std::string Number(std::int64_t n) { return std::to_string(n); }

void Line(std::string& out, std::initializer_list<std::string> words) {
  bool bFirst = true;
  for (const std::string& w : words) {
    if (!bFirst) out += '\t';
    out += w;
    bFirst = false;
  }
  out += '\n';
}

void Header(std::string& out, const char* pszName, const char* pszType, const char* pszHelp) {
  out += std::string("# HELP ") + pszName + " " + pszHelp + "\n";
  out += std::string("# TYPE ") + pszName + " " + pszType + "\n";
}

constexpr ERequestKind kKinds[] = {ERequestKind::kValidateOld, ERequestKind::kValidateNew, ERequestKind::kForward,
                                   ERequestKind::kNoCheck,     ERequestKind::kNotAllowed,  ERequestKind::kInvalid,
                                   ERequestKind::kIncomplete};

// The writer the statistics' change handler wakes.
std::atomic<CStatusWriter*> g_pWriter{nullptr};

void WakeWriter() {
  if (CStatusWriter* p = g_pWriter.load()) p->Wake();
}

}  // namespace

CStatusSnapshot TakeStatusSnapshot(const CStatusFacts& facts, const CString& strState) {
  const CControllerStatistics& stats = GetControllerStatistics();
  CStatusSnapshot s;
  s.facts = facts;
  s.strState = strState;
  s.tNow = static_cast<std::int64_t>(std::time(nullptr));
  s.nAccepted = stats.GetAccepted();
  s.nTurnedAway = stats.GetTurnedAway();
  for (ERequestKind kind : kKinds) {
    s.anRequests[static_cast<size_t>(kind)][0] = stats.GetRequests(kind, true);
    s.anRequests[static_cast<size_t>(kind)][1] = stats.GetRequests(kind, false);
  }
  GetRetryList().GetFigures(s.nRetryEntries, s.tRetryOldest);
  s.agents = stats.GetAgents();
  return s;
}

std::string MakeStatusText(const CStatusSnapshot& s) {
  const CStatusFacts& facts = s.facts;
  std::string out;
  Line(out, {"version", Field(facts.strVersion)});
  Line(out, {"pid", Number(static_cast<std::uint64_t>(facts.dwPid))});
  Line(out, {"state", Field(s.strState)});
  Line(out, {"started", Number(facts.tStarted)});
  Line(out, {"updated", Number(s.tNow)});
  Line(out, {"address", Field(facts.strAddress)});
  Line(out, {"port", Number(static_cast<std::uint64_t>(facts.nPort))});
  Line(out, {"connections", "accepted", Number(s.nAccepted)});
  Line(out, {"connections", "turned_away", Number(s.nTurnedAway)});
  for (ERequestKind kind : kKinds) {
    Line(out, {"requests", RequestKindName(kind), "accepted", Number(s.anRequests[static_cast<size_t>(kind)][0])});
    Line(out, {"requests", RequestKindName(kind), "rejected", Number(s.anRequests[static_cast<size_t>(kind)][1])});
  }
  Line(out, {"retry", "entries", Number(static_cast<std::uint64_t>(s.nRetryEntries))});
  Line(out, {"retry", "oldest", Number(s.tRetryOldest)});
  for (const auto& [strAgent, f] : s.agents) {
    Line(out, {"agent", Field(strAgent), Number(f.nDelivered), Number(f.nFailed), Number(f.nConsecutiveFailures),
               Number(f.tLastSuccess), Number(f.tLastFailure), Field(f.strLabel), Field(f.strLastFailure)});
  }
  return out;
}

std::string MakeMetricsText(const CStatusSnapshot& s) {
  const CStatusFacts& facts = s.facts;
  std::string out;
  Header(out, "credflow_up", "gauge", "1 while the controller runs, 0 once it has stopped.");
  out += std::string("credflow_up ") + (s.strState == u"stopped" ? "0" : "1") + "\n";
  Header(out, "credflow_build_info", "gauge", "The controller's version.");
  out += "credflow_build_info{version=\"" + LabelValue(facts.strVersion) + "\"} 1\n";
  Header(out, "credflow_start_time_seconds", "gauge", "When the controller started, in Unix time.");
  out += "credflow_start_time_seconds " + Number(facts.tStarted) + "\n";
  Header(out, "credflow_connections_total", "counter", "Client connections accepted, and turned away at a limit.");
  out += "credflow_connections_total{result=\"accepted\"} " + Number(s.nAccepted) + "\n";
  out += "credflow_connections_total{result=\"turned_away\"} " + Number(s.nTurnedAway) + "\n";
  Header(out, "credflow_requests_total", "counter", "Client requests by what they asked for and their answer.");
  for (ERequestKind kind : kKinds) {
    for (int nResult = 0; nResult < 2; ++nResult) {
      out += std::string("credflow_requests_total{kind=\"") + RequestKindName(kind) + "\",result=\"" +
             (nResult == 0 ? "accepted" : "rejected") + "\"} " +
             Number(s.anRequests[static_cast<size_t>(kind)][nResult]) + "\n";
    }
  }
  Header(out, "credflow_retry_entries", "gauge", "Deliveries queued in the retry list.");
  out += "credflow_retry_entries " + Number(static_cast<std::uint64_t>(s.nRetryEntries)) + "\n";
  Header(out, "credflow_retry_oldest_entry_timestamp_seconds", "gauge",
         "When the oldest queued delivery was queued, in Unix time; 0 when none is.");
  out += "credflow_retry_oldest_entry_timestamp_seconds " + Number(s.tRetryOldest) + "\n";
  const std::map<CString, CAgentFigures>& agents = s.agents;
  Header(out, "credflow_agent_deliveries_total", "counter", "Deliveries to each agent, first or retried.");
  for (const auto& [strAgent, f] : agents) {
    const std::string a = "agent=\"" + LabelValue(strAgent) + "\"";
    out += "credflow_agent_deliveries_total{" + a + ",result=\"delivered\"} " + Number(f.nDelivered) + "\n";
    out += "credflow_agent_deliveries_total{" + a + ",result=\"failed\"} " + Number(f.nFailed) + "\n";
  }
  Header(out, "credflow_agent_consecutive_failures", "gauge", "Failed deliveries to each agent since its last success.");
  for (const auto& [strAgent, f] : agents)
    out += "credflow_agent_consecutive_failures{agent=\"" + LabelValue(strAgent) + "\"} " +
           Number(f.nConsecutiveFailures) + "\n";
  Header(out, "credflow_agent_last_success_timestamp_seconds", "gauge",
         "The last delivery to each agent that succeeded, in Unix time; 0: none yet.");
  for (const auto& [strAgent, f] : agents)
    out += "credflow_agent_last_success_timestamp_seconds{agent=\"" + LabelValue(strAgent) + "\"} " +
           Number(f.tLastSuccess) + "\n";
  Header(out, "credflow_agent_last_failure_timestamp_seconds", "gauge",
         "The last delivery to each agent that failed, in Unix time; 0: none yet.");
  for (const auto& [strAgent, f] : agents)
    out += "credflow_agent_last_failure_timestamp_seconds{agent=\"" + LabelValue(strAgent) + "\"} " +
           Number(f.tLastFailure) + "\n";
  Header(out, "credflow_agent_info", "gauge", "The label the main analysis gives each agent.");
  for (const auto& [strAgent, f] : agents)
    out += "credflow_agent_info{agent=\"" + LabelValue(strAgent) + "\",label=\"" + LabelValue(f.strLabel) + "\"} 1\n";
  return out;
}

CStatusWriter::~CStatusWriter() {
  if (m_thread.joinable()) Stop(u"stopped");
}

void CStatusWriter::Start(const CStatusFacts& facts) {
  m_facts = facts;
  SetState(u"running");
  g_pWriter = this;
  GetControllerStatistics().SetChangeHandler(&WakeWriter);
  try {
    m_thread = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    // No thread: the files are written at the changes of state only.
    GetMainLog().Write(u"Warn ..: The status file is written at changes of state only: no thread for it");
  }
}

void CStatusWriter::SetState(const CString& strState) {
  {
    CSingleLock lock(&m_lock, true);
    m_strState = strState;
  }
  WriteNow();
}

void CStatusWriter::Wake() { m_wake.Set(); }

void CStatusWriter::Stop(const CString& strState) {
  {
    CSingleLock lock(&m_lock, true);
    m_bStopping = true;
  }
  GetControllerStatistics().SetChangeHandler(nullptr);
  CStatusWriter* pSelf = this;
  g_pWriter.compare_exchange_strong(pSelf, nullptr);
  m_wake.Set();
  if (m_thread.joinable()) m_thread.join();
  SetState(strState);
}

void CStatusWriter::Loop() {
  for (;;) {
    m_wake.Wait(kIntervalMs);
    {
      CSingleLock lock(&m_lock, true);
      if (m_bStopping) return;
    }
    WriteNow();
  }
}

void CStatusWriter::WriteNow() {
  // One writer at a time: the thread and a change of state.
  CSingleLock lock(&m_lock, true);
  const CStatusSnapshot snapshot = TakeStatusSnapshot(m_facts, m_strState);
  CString strFolder, strError;
  if (GetDataFolder(strFolder, strError)) {
    const std::string text = MakeStatusText(snapshot);
    if (!WriteFileAtomically(JoinPath(strFolder, kStatusFileName), text.data(), text.size(), strError) &&
        !m_bStatusProblemLogged) {
      GetMainLog().Write(u"Warn ..: The status file cannot be written: %s", strError);
      m_bStatusProblemLogged = true;
    }
  } else if (!m_bStatusProblemLogged) {
    GetMainLog().Write(u"Warn ..: No status file: %s", strError);
    m_bStatusProblemLogged = true;
  }
  const CString strMetrics = CControllerSettings::ReadString(CControllerSettings::kMetricsFile, CString());
  if (strMetrics.IsEmpty()) return;
  const std::string metrics = MakeMetricsText(snapshot);
  if (!WritePublicFileAtomically(strMetrics, metrics.data(), metrics.size(), strError)) {
    if (!m_bMetricsProblemLogged) {
      GetMainLog().Write(u"Warn ..: The metrics file cannot be written: %s", strError);
      m_bMetricsProblemLogged = true;
    }
  } else {
    m_bMetricsProblemLogged = false;
  }
}
