// "TarvoxPerl.exe" for the Windows agent's tests under Wine: runs the
// system's Perl, a Linux program, in its place. Wine starts a Linux program
// from a Windows one, but one started in a process group of its own (as
// every script run is, so that its time limit ends the whole tree) gets
// none of the standard streams it was given, and cannot be waited for. So
// the Perl started here writes its output and errors into files of the
// current folder, and its exit code into a third once it has ended; this
// program waits for that one and then copies the two onto its own streams.
// Its exit code is the Perl's.
//   TarvoxPerl.exe ARGUMENTS...   (the Linux Perl's path: CREDFLOW_TEST_PERL)
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring Quoted(const std::wstring& s) {
  std::wstring out = L"\"";
  for (wchar_t c : s) {
    if (c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

// Copies the file onto the stream and removes it.
void Copy(const std::wstring& name, DWORD nStream) {
  HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    char buf[4096];
    DWORD n = 0, nWritten = 0;
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) ::WriteFile(::GetStdHandle(nStream), buf, n, &nWritten, nullptr);
    ::CloseHandle(h);
  }
  ::DeleteFileW(name.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t perl[MAX_PATH];
  if (!::GetEnvironmentVariableW(L"CREDFLOW_TEST_PERL", perl, MAX_PATH)) return 2;
  const std::wstring id = std::to_wstring(::GetCurrentProcessId());
  const std::wstring out = L"TarvoxPerl-" + id + L".out", err = L"TarvoxPerl-" + id + L".err",
                     rc = L"TarvoxPerl-" + id + L".rc";
  // The Linux Perl sends its own streams into the files, runs the Perl that
  // was asked for, and writes its exit code last.
  std::wstring line = Quoted(perl) +
                      L" -e \"my ($o, $e, $r) = splice(@ARGV, 0, 3); open(STDOUT, '>', $o); open(STDERR, '>', $e); "
                      L"system($^X, @ARGV); open(my $f, '>', \\\"$r.tmp\\\"); print $f ($? >> 8); close($f); "
                      L"rename(\\\"$r.tmp\\\", $r)\" " +
                      out + L" " + err + L" " + rc;
  for (int i = 1; i < argc; ++i) line += L" " + Quoted(argv[i]);
  std::wstring program = std::wstring(L"Z:") + perl;
  for (wchar_t& c : program) c = c == L'/' ? L'\\' : c;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "TarvoxPerl launcher: %ls cannot be started (%lu)\n", program.c_str(), ::GetLastError());
    return 2;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  std::FILE* f = nullptr;
  while (!(f = _wfopen(rc.c_str(), L"rb"))) ::Sleep(20);
  int nExit = 1;
  if (std::fscanf(f, "%d", &nExit) != 1) nExit = 1;
  std::fclose(f);
  ::DeleteFileW(rc.c_str());
  Copy(out, STD_OUTPUT_HANDLE);
  Copy(err, STD_ERROR_HANDLE);
  return nExit;
}
