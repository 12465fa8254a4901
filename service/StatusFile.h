// The controller's status file and metrics file.
//
// While the controller runs, a thread of its own writes "credflow-status.txt"
// in the data folder (platform/DataFolder.h) every few seconds and at once at
// every change of state (started, an agent failing or recovering, stopping,
// stopped), each time whole and atomically (platform/AtomicFile.h), so that a
// reader never sees half of one. `credflow-admin status` reads it.
//
// The file holds one figure a line, its words separated by tabs:
//   version 1.0 / pid N / state running|stopping|stopped / started T /
//   updated T / address A.B.C.D / port N
//   connections accepted|turned_away N
//   requests KIND accepted|rejected N     (every kind, support/ControllerStatistics.h)
//   retry entries N / retry oldest T      (T 0: none)
//   agent ADDRESS:PORT delivered failed consecutive LAST_SUCCESS LAST_FAILURE LABEL TEXT
// Times are Unix times; the label and the failure text have every tab and
// control character made a blank, and the text comes last so that it may
// hold blanks.
//
// When "Settings strMetricsFile" names a file (empty, the default: none), the
// same figures are written there at the same moments in the Prometheus text
// format, for node_exporter's textfile collector: credflow_up,
// credflow_build_info, credflow_start_time_seconds,
// credflow_connections_total{result}, credflow_requests_total{kind,result},
// credflow_retry_entries, credflow_retry_oldest_entry_timestamp_seconds,
// credflow_agent_deliveries_total{agent,result},
// credflow_agent_consecutive_failures{agent},
// credflow_agent_last_success_timestamp_seconds{agent},
// credflow_agent_last_failure_timestamp_seconds{agent} and
// credflow_agent_info{agent,label}. Counters only grow while the process runs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include "platform/CString.h"
#include "platform/Sync.h"
#include "platform/Types.h"
#include "support/ControllerStatistics.h"

// What the status says of the controller itself.
struct CStatusFacts {
  CString strVersion;
  DWORD dwPid = 0;
  std::int64_t tStarted = 0;
  CString strAddress;  // "0.0.0.0"
  UINT nPort = 0;
};

// The status file's name in the data folder.
inline constexpr const char16_t* kStatusFileName = u"credflow-status.txt";

// The figures of one moment, taken together so that the two files agree.
struct CStatusSnapshot {
  CStatusFacts facts;
  CString strState;
  std::int64_t tNow = 0;
  std::uint64_t nAccepted = 0, nTurnedAway = 0;
  std::uint64_t anRequests[static_cast<size_t>(ERequestKind::kCount)][2] = {};  // accepted, rejected
  size_t nRetryEntries = 0;
  std::int64_t tRetryOldest = 0;
  std::map<CString, CAgentFigures> agents;
};
// The figures now, from the process's statistics and retry list.
CStatusSnapshot TakeStatusSnapshot(const CStatusFacts& facts, const CString& strState);

// The texts of the two files.
std::string MakeStatusText(const CStatusSnapshot& s);
std::string MakeMetricsText(const CStatusSnapshot& s);

class CStatusWriter {
 public:
  static constexpr DWORD kIntervalMs = 2000;

  CStatusWriter() = default;
  ~CStatusWriter();
  CStatusWriter(const CStatusWriter&) = delete;
  CStatusWriter& operator=(const CStatusWriter&) = delete;

  // Writes the files with state "running" and starts the thread. A data
  // folder that cannot be had is logged once; the metrics file goes on.
  void Start(const CStatusFacts& facts);
  // A change of state: the files are written at once with it.
  void SetState(const CString& strState);
  // Writes the files soon (a figure changed that a reader waits for).
  void Wake();
  // Ends the thread and writes the files a last time with the state.
  void Stop(const CString& strState);

 private:
  void Loop();
  void WriteNow();

  CStatusFacts m_facts;
  CCriticalSection m_lock;  // m_strState, m_bStopping, writing
  CString m_strState = u"running";
  bool m_bStopping = false;
  bool m_bStatusProblemLogged = false;
  bool m_bMetricsProblemLogged = false;
  CEvent m_wake;
  std::thread m_thread;
};
