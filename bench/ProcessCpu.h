// Processor time of another process, for the benchmarks that measure a
// server running in a process of its own.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

// Processor time a process has used so far (all its threads, ended ones
// included), in microseconds; with bWithChildren also that of the children
// it has collected.
inline double ProcessCpuMicroseconds(pid_t pid, bool bWithChildren = false) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends at the last ')': state is
  // field 3, utime and stime fields 14 and 15, cutime and cstime 16 and 17.
  const size_t nEnd = text.rfind(')');
  if (nEnd == std::string::npos) return 0;
  std::istringstream fields(text.substr(nEnd + 2));
  std::string field;
  double dTicks = 0;
  const int nLast = bWithChildren ? 17 : 15;
  for (int i = 3; i <= nLast && fields >> field; ++i) {
    if (i >= 14) dTicks += std::atof(field.c_str());
  }
  return dTicks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
