// What both sides share of calendar time, time stamps and sleeping: the
// calendar through platform/TimeSystem.h, the clocks and sleeping through
// the standard library.
#include "platform/Time.h"

#include <chrono>
#include <string>
#include <thread>

#include "platform/Text.h"
#include "platform/TimeSystem.h"

CTime CTime::GetCurrentTime() { return CTime(std::time(nullptr)); }

std::tm CTime::Local() const { return time_system::LocalCalendar(m_t); }

CString CTime::Format(const char16_t* pszFormat) const {
  std::tm tm = Local();
  std::string fmt = WideToUtf8(pszFormat ? pszFormat : u"");
  if (fmt.empty()) return CString();
  char buf[512];
  size_t n = time_system::FormatCalendar(buf, sizeof buf, fmt.c_str(), tm);
  return FromUtf8(std::string_view(buf, n));
}

int CTime::GetYear() const { return Local().tm_year + 1900; }
int CTime::GetMonth() const { return Local().tm_mon + 1; }
int CTime::GetDay() const { return Local().tm_mday; }
int CTime::GetHour() const { return Local().tm_hour; }
int CTime::GetMinute() const { return Local().tm_min; }
int CTime::GetSecond() const { return Local().tm_sec; }

void GetLocalTime(SYSTEMTIME* pst) {
  const auto now = std::chrono::system_clock::now();
  const auto second = std::chrono::floor<std::chrono::seconds>(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - second).count();
  const std::tm tm = time_system::LocalCalendar(std::chrono::system_clock::to_time_t(second));
  pst->wYear = static_cast<WORD>(tm.tm_year + 1900);
  pst->wMonth = static_cast<WORD>(tm.tm_mon + 1);
  pst->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  pst->wDay = static_cast<WORD>(tm.tm_mday);
  pst->wHour = static_cast<WORD>(tm.tm_hour);
  pst->wMinute = static_cast<WORD>(tm.tm_min);
  pst->wSecond = static_cast<WORD>(tm.tm_sec);
  pst->wMilliseconds = static_cast<WORD>(ms);
}

std::uint64_t GetTickCount64() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void Sleep(DWORD dwMilliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds)); }
