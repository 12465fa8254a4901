// The calendar through the C library: localtime_r, and strftime_l in a "C"
// locale of its own, whatever locale the program has set.
#include <locale.h>
#include <time.h>

#include "platform/TimeSystem.h"

namespace time_system {

std::tm LocalCalendar(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::size_t FormatCalendar(char* pszBuffer, std::size_t nSize, const char* pszFormat, const std::tm& tm) {
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strftime_l(pszBuffer, nSize, pszFormat, &tm, cLocale);
}

}  // namespace time_system
