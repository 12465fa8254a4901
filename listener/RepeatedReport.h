// CRepeatedReport: the log's view of a condition that can recur many times
// a second, such as accepting failing for want of descriptors or clients
// turned away at the connection limit. The first occurrence is reported at
// once; later ones are counted and reported at most once per interval, each
// report covering every occurrence since the one before.
//
// Times are milliseconds of a monotonic clock, given by the caller. One
// object belongs to one thread (the server thread).
#pragma once

#include <cstdint>

#include "platform/Types.h"

class CRepeatedReport {
 public:
  static constexpr std::uint64_t kDefaultIntervalMs = 60000;

  explicit CRepeatedReport(std::uint64_t nIntervalMs = kDefaultIntervalMs) : m_nIntervalMs(nIntervalMs) {}

  // Counts one occurrence at nNowMs. TRUE when a report is due now; *pdwCount
  // then holds the occurrences it covers, this one included.
  BOOL Occurred(std::uint64_t nNowMs, DWORD* pdwCount) {
    ++m_dwPending;
    return Take(nNowMs, pdwCount);
  }
  // For a quiet moment: TRUE when counted occurrences wait and the interval
  // since the last report has passed; *pdwCount as above.
  BOOL Due(std::uint64_t nNowMs, DWORD* pdwCount) { return m_dwPending != 0 && Take(nNowMs, pdwCount); }

 private:
  BOOL Take(std::uint64_t nNowMs, DWORD* pdwCount) {
    if (m_bReported && nNowMs - m_nLastMs < m_nIntervalMs) return FALSE;
    *pdwCount = m_dwPending;
    m_dwPending = 0;
    m_nLastMs = nNowMs;
    m_bReported = TRUE;
    return TRUE;
  }

  std::uint64_t m_nIntervalMs;
  std::uint64_t m_nLastMs = 0;
  BOOL m_bReported = FALSE;
  DWORD m_dwPending = 0;
};
