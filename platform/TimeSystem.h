// The operating system's calendar calls behind platform/Time.h.
//
// Internal to the platform layer: Time.cpp holds what both sides share and
// calls these; linux/Time.cpp and win32/Time.cpp implement them.
#pragma once

#include <cstddef>
#include <ctime>

namespace time_system {

// The calendar time of t in the system's time zone.
std::tm LocalCalendar(std::time_t t);
// strftime in the "C" locale (English month and day names): the number of
// characters written, 0 when they do not fit.
std::size_t FormatCalendar(char* pszBuffer, std::size_t nSize, const char* pszFormat, const std::tm& tm);

}  // namespace time_system
