#include "platform/Time.h"

#include <locale.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "platform/Text.h"

CTime CTime::GetCurrentTime() { return CTime(std::time(nullptr)); }

std::tm CTime::Local() const {
  std::tm tm{};
  localtime_r(&m_t, &tm);
  return tm;
}

CString CTime::Format(const char16_t* pszFormat) const {
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::tm tm = Local();
  std::string fmt = WideToUtf8(pszFormat ? pszFormat : u"");
  if (fmt.empty()) return CString();
  char buf[512];
  size_t n = strftime_l(buf, sizeof buf, fmt.c_str(), &tm, cLocale);
  return FromUtf8(std::string_view(buf, n));
}

int CTime::GetYear() const { return Local().tm_year + 1900; }
int CTime::GetMonth() const { return Local().tm_mon + 1; }
int CTime::GetDay() const { return Local().tm_mday; }
int CTime::GetHour() const { return Local().tm_hour; }
int CTime::GetMinute() const { return Local().tm_min; }
int CTime::GetSecond() const { return Local().tm_sec; }

void GetLocalTime(SYSTEMTIME* pst) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  pst->wYear = static_cast<WORD>(tm.tm_year + 1900);
  pst->wMonth = static_cast<WORD>(tm.tm_mon + 1);
  pst->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  pst->wDay = static_cast<WORD>(tm.tm_mday);
  pst->wHour = static_cast<WORD>(tm.tm_hour);
  pst->wMinute = static_cast<WORD>(tm.tm_min);
  pst->wSecond = static_cast<WORD>(tm.tm_sec);
  pst->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
}

std::uint64_t GetTickCount64() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec / 1000000);
}

void Sleep(DWORD dwMilliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds)); }
