// Calendar time, time stamps with milliseconds and sleeping.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/CString.h"

// Seconds since 1 January 1970 UTC, shown in local time.
class CTime {
 public:
  CTime() = default;
  explicit CTime(std::time_t t) : m_t(t) {}
  static CTime GetCurrentTime();
  std::time_t GetTime() const { return m_t; }
  // strftime in the C locale (English month and day names), local time.
  CString Format(const char16_t* pszFormat) const;
  int GetYear() const;
  int GetMonth() const;
  int GetDay() const;
  int GetHour() const;
  int GetMinute() const;
  int GetSecond() const;

 private:
  std::tm Local() const;
  std::time_t m_t = 0;
};

// Local time with milliseconds, as GetLocalTime gives it.
struct SYSTEMTIME {
  WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
void GetLocalTime(SYSTEMTIME* pst);

// Milliseconds of a monotonic clock.
std::uint64_t GetTickCount64();
inline DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }
void Sleep(DWORD dwMilliseconds);
