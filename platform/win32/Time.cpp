// The calendar through the C run-time, which speaks the system's time zone.
#include <ctime>

#include "platform/TimeSystem.h"

namespace time_system {

std::tm LocalCalendar(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

std::size_t FormatCalendar(char* pszBuffer, std::size_t nSize, const char* pszFormat, const std::tm& tm) {
  // The run-time's strftime is in the "C" locale until the program changes
  // it, which this program never does: English month and day names.
  return std::strftime(pszBuffer, nSize, pszFormat, &tm);
}

}  // namespace time_system
