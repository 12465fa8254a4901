// Calendar time through the C run-time, which speaks the system's time zone;
// the monotonic clock and sleeping through the standard library.
#include "platform/Time.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "platform/Text.h"

CTime CTime::GetCurrentTime() { return CTime(std::time(nullptr)); }

std::tm CTime::Local() const {
  std::tm tm{};
  localtime_s(&tm, &m_t);
  return tm;
}

CString CTime::Format(const char16_t* pszFormat) const {
  // The run-time's strftime is in the "C" locale until the program changes
  // it, which this program never does: English month and day names.
  std::tm tm = Local();
  std::string fmt = WideToUtf8(pszFormat ? pszFormat : u"");
  if (fmt.empty()) return CString();
  char buf[512];
  size_t n = std::strftime(buf, sizeof buf, fmt.c_str(), &tm);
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
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_s(&tm, &t);
  pst->wYear = static_cast<WORD>(tm.tm_year + 1900);
  pst->wMonth = static_cast<WORD>(tm.tm_mon + 1);
  pst->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  pst->wDay = static_cast<WORD>(tm.tm_mday);
  pst->wHour = static_cast<WORD>(tm.tm_hour);
  pst->wMinute = static_cast<WORD>(tm.tm_min);
  pst->wSecond = static_cast<WORD>(tm.tm_sec);
  pst->wMilliseconds = static_cast<WORD>(ms < 0 ? 0 : ms);
}

std::uint64_t GetTickCount64() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void Sleep(DWORD dwMilliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds)); }
