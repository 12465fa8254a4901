#include <gtest/gtest.h>

#include "listener/RepeatedReport.h"

namespace {

// One occurrence (or a quiet moment) at a time, and what the log gets.
TEST(RepeatedReport, FirstAtOnceThenOneReportPerMinuteCoveringTheRest) {
  struct Step {
    bool bOccurrence;  // else a quiet moment (Due)
    std::uint64_t nMs;
    BOOL bReport;
    DWORD dwCount;
  } steps[] = {
      {false, 1000, FALSE, 0},  // nothing happened yet
      {true, 1000, TRUE, 1},    // the first is reported at once
      {true, 1200, FALSE, 0},   // within the minute: counted
      {true, 30000, FALSE, 0},
      {false, 60999, FALSE, 0},   // the minute has not passed
      {false, 61000, TRUE, 2},    // it has: the two counted ones
      {false, 200000, FALSE, 0},  // nothing waits
      {true, 200000, TRUE, 1},    // a minute after the last report: at once
      {true, 200001, FALSE, 0},
      {true, 260000, TRUE, 2},  // an occurrence after the minute reports it with the waiting one
  };
  CRepeatedReport report;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.nMs);
    DWORD dwCount = 0;
    const BOOL bReport = s.bOccurrence ? report.Occurred(s.nMs, &dwCount) : report.Due(s.nMs, &dwCount);
    EXPECT_EQ(bReport, s.bReport);
    if (bReport) {
      EXPECT_EQ(dwCount, s.dwCount);
    }
  }
}

}  // namespace
