// A stand-in for netapi32.dll in the Windows tests under Wine, whose
// NetUserSetInfo is not implemented: it records each password call, with
// the calling process's command line, in the file named by
// CREDFLOW_TEST_NETAPI_LOG, and answers as the system would for an account
// named "nosuch" (2221, the user name could not be found) and with success
// for any other. Loaded beside credflow-setpw.exe with
// WINEDLLOVERRIDES=netapi32=n.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string Utf8(LPCWSTR psz) {
  if (!psz) return "(none)";
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, psz, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, psz, -1, s.data(), n, nullptr, nullptr);
  return s;
}

DWORD Record(const std::string& strCall, LPCWSTR pszAccount) {
  char path[MAX_PATH];
  if (::GetEnvironmentVariableA("CREDFLOW_TEST_NETAPI_LOG", path, sizeof path) > 0) {
    if (std::FILE* f = std::fopen(path, "ab")) {
      std::fprintf(f, "%s\ncommand line: %s\n", strCall.c_str(), Utf8(::GetCommandLineW()).c_str());
      std::fclose(f);
    }
  }
  return Utf8(pszAccount) == "nosuch" ? 2221 : 0;
}

}  // namespace

extern "C" __declspec(dllexport) DWORD WINAPI NetUserSetInfo(LPCWSTR pszServer, LPCWSTR pszAccount, DWORD dwLevel,
                                                            LPBYTE pBuf, LPDWORD /*pdwParameter*/) {
  const LPCWSTR pszPassword = dwLevel == 1003 ? *reinterpret_cast<LPCWSTR*>(pBuf) : nullptr;
  return Record("NetUserSetInfo server " + Utf8(pszServer) + " level " + std::to_string(dwLevel) + " account " +
                    Utf8(pszAccount) + " password " + Utf8(pszPassword),
                pszAccount);
}

extern "C" __declspec(dllexport) DWORD WINAPI NetUserChangePassword(LPCWSTR pszDomain, LPCWSTR pszAccount,
                                                                   LPCWSTR pszOld, LPCWSTR pszNew) {
  return Record("NetUserChangePassword domain " + Utf8(pszDomain) + " account " + Utf8(pszAccount) + " old " +
                    Utf8(pszOld) + " new " + Utf8(pszNew),
                pszAccount);
}
