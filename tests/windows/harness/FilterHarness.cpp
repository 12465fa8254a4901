// Calls the password filter's entries as the security authority does: the
// DLL loaded with LoadLibraryW, its three entries found by name, and the
// account and password handed over as UNICODE_STRINGs without terminating
// zeros. The password is read from standard input (one line), so that it is
// on no command line.
//
//   filter-harness DLL init
//   filter-harness DLL check ACCOUNT [set]   prints "accepted" or "refused"
//   filter-harness DLL notify ACCOUNT RID
//   filter-harness DLL change ACCOUNT RID [set]
//
// "change" is what the system does for one password change: PasswordFilter,
// and PasswordChangeNotify when the filter accepted; it prints the filter's
// verdict, then the milliseconds of each call ("ms 3", "notify ms 1").
// Each call also prints the milliseconds it took ("ms 3"). Exit 0 when the
// call returned what the system expects of a working filter (TRUE, or
// STATUS_SUCCESS), 1 for a refusal, 2 when the DLL or an entry is missing.
#include <windows.h>

#include <ntsecapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

using InitializeFn = BOOLEAN(NTAPI*)();
using FilterFn = BOOLEAN(NTAPI*)(PUNICODE_STRING, PUNICODE_STRING, PUNICODE_STRING, BOOLEAN);
using NotifyFn = NTSTATUS(NTAPI*)(PUNICODE_STRING, ULONG, PUNICODE_STRING);

std::wstring Widen(const char* psz) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, psz, -1, nullptr, 0);
  std::wstring s(n > 0 ? static_cast<size_t>(n - 1) : 0, L'\0');
  if (n > 1) ::MultiByteToWideChar(CP_UTF8, 0, psz, -1, s.data(), n);
  return s;
}

std::wstring ReadPassword() {
  char buf[1024] = {};
  if (!std::fgets(buf, sizeof buf, stdin)) return std::wstring();
  buf[std::strcspn(buf, "\r\n")] = '\0';
  std::wstring s = Widen(buf);
  ::SecureZeroMemory(buf, sizeof buf);
  return s;
}

// The system's strings are not terminated: the buffer holds exactly Length
// bytes, so a filter that reads past them reads garbage here too.
UNICODE_STRING Unicode(const std::wstring& s, std::wstring& storage) {
  storage = s;
  storage.push_back(L'#');  // no zero after the text
  UNICODE_STRING u;
  u.Length = static_cast<USHORT>(s.size() * sizeof(WCHAR));
  u.MaximumLength = u.Length;
  u.Buffer = storage.data();
  return u;
}

double Milliseconds(const LARGE_INTEGER& start) {
  LARGE_INTEGER now, freq;
  ::QueryPerformanceCounter(&now);
  ::QueryPerformanceFrequency(&freq);
  return static_cast<double>(now.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(freq.QuadPart);
}

// PasswordFilter on the account and the password of standard input; prints
// the verdict. start is when the call began; *pPassword, when given, gets
// the password for the notification that follows.
int Check(FilterFn filter, const char* pszAccount, bool bSet, LARGE_INTEGER& start, std::wstring* pPassword = nullptr) {
  std::wstring a, f, p;
  std::wstring password = ReadPassword();
  UNICODE_STRING account = Unicode(Widen(pszAccount), a), full = Unicode(L"Test User", f), pw = Unicode(password, p);
  ::QueryPerformanceCounter(&start);
  const int status = filter(&account, &full, &pw, bSet ? TRUE : FALSE) ? 0 : 1;
  std::printf("%s\n", status == 0 ? "accepted" : "refused");
  if (pPassword) *pPassword = password;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: filter-harness DLL init|check ACCOUNT [set]|notify ACCOUNT RID|change ACCOUNT RID [set]\n");
    return 2;
  }
  HMODULE h = ::LoadLibraryW(Widen(argv[1]).c_str());
  if (!h) {
    std::fprintf(stderr, "LoadLibrary %s: error %lu\n", argv[1], ::GetLastError());
    return 2;
  }
  auto init = reinterpret_cast<InitializeFn>(reinterpret_cast<void*>(::GetProcAddress(h, "InitializeChangeNotify")));
  auto filter = reinterpret_cast<FilterFn>(reinterpret_cast<void*>(::GetProcAddress(h, "PasswordFilter")));
  auto notify = reinterpret_cast<NotifyFn>(reinterpret_cast<void*>(::GetProcAddress(h, "PasswordChangeNotify")));
  if (!init || !filter || !notify) {
    std::fprintf(stderr, "an entry is missing\n");
    return 2;
  }
  const std::string verb = argv[2];
  LARGE_INTEGER start;
  int status = 2;
  if (verb == "init") {
    ::QueryPerformanceCounter(&start);
    status = init() ? 0 : 1;
    std::printf("%s\n", status == 0 ? "loaded" : "refused to load");
  } else if (verb == "check" && argc >= 4) {
    status = Check(filter, argv[3], argc >= 5 && std::strcmp(argv[4], "set") == 0, start);
  } else if (verb == "notify" && argc >= 5) {
    std::wstring a, p;
    std::wstring password = ReadPassword();
    UNICODE_STRING account = Unicode(Widen(argv[3]), a), pw = Unicode(password, p);
    ::QueryPerformanceCounter(&start);
    status = notify(&account, static_cast<ULONG>(std::strtoul(argv[4], nullptr, 10)), &pw) == 0 ? 0 : 1;
    std::printf("%s\n", status == 0 ? "notified" : "notify failed");
  } else if (verb == "change" && argc >= 5) {
    std::wstring a, p;
    std::wstring password;
    status = Check(filter, argv[3], argc >= 6 && std::strcmp(argv[5], "set") == 0, start, &password);
    UNICODE_STRING account = Unicode(Widen(argv[3]), a), pw = Unicode(password, p);
    std::printf("ms %.1f\n", Milliseconds(start));
    if (status == 0) {
      ::QueryPerformanceCounter(&start);
      if (notify(&account, static_cast<ULONG>(std::strtoul(argv[4], nullptr, 10)), &pw) != 0) status = 1;
      std::printf("notify ms %.1f\n", Milliseconds(start));
    }
    ::FreeLibrary(h);
    return status;
  } else {
    std::fprintf(stderr, "unknown call %s\n", verb.c_str());
    return 2;
  }
  std::printf("ms %.1f\n", Milliseconds(start));
  ::FreeLibrary(h);
  return status;
}
