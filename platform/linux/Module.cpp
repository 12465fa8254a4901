#include "platform/Module.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Text.h"

CString GetModuleFileName() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return CString();
  return FromUtf8(std::string_view(buf, static_cast<size_t>(n)));
}

bool GetEnv(const CString& strName, CString& strValue) {
  const char* v = std::getenv(ToUtf8(strName).c_str());
  if (!v) {
    strValue.Empty();
    return false;
  }
  strValue = FromUtf8(v);
  return true;
}

bool SetEnv(const CString& strName, const CString& strValue) {
  return setenv(ToUtf8(strName).c_str(), ToUtf8(strValue).c_str(), 1) == 0;
}

bool UnsetEnv(const CString& strName) { return unsetenv(ToUtf8(strName).c_str()) == 0; }

CString GetTempFolder() {
  CString strFolder;
  if (!GetEnv(u"TEMP", strFolder) || strFolder.IsEmpty()) {
    if (!GetEnv(u"TMPDIR", strFolder) || strFolder.IsEmpty()) return GetSystemTempFolder();
  }
  // The root stays whole.
  while (strFolder.GetLength() > 1 && strFolder[strFolder.GetLength() - 1] == kPathSeparator) {
    strFolder = strFolder.Left(strFolder.GetLength() - 1);
  }
  return strFolder;
}

CString GetSystemTempFolder() { return u"/tmp"; }

bool IsDirectory(const CString& strPath) {
  struct stat st {};
  return stat(ToUtf8(strPath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsReadWriteDirectory(const CString& strPath) {
  std::string p = ToUtf8(strPath);
  return IsDirectory(strPath) && access(p.c_str(), R_OK | W_OK | X_OK) == 0;
}

bool FileExists(const CString& strPath) {
  struct stat st {};
  return stat(ToUtf8(strPath).c_str(), &st) == 0;
}

bool IsReadableFile(const CString& strPath) {
  struct stat st {};
  std::string p = ToUtf8(strPath);
  return stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && access(p.c_str(), R_OK) == 0;
}

bool CreateDirectory(const CString& strPath, bool bPrivate) {
  std::string p = ToUtf8(strPath);
  if (mkdir(p.c_str(), bPrivate ? 0700 : 0755) == 0) return true;
  if (errno == EEXIST && IsDirectory(strPath)) return true;
  SetLastErrorFromErrno();
  return false;
}

bool DeleteFile(const CString& strPath) {
  if (unlink(ToUtf8(strPath).c_str()) == 0) return true;
  SetLastErrorFromErrno();
  return false;
}

CString GetCommandLine() {
  // /proc/self/cmdline holds the arguments, each ended by a zero byte.
  std::FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (!f) return CString();
  std::string raw;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) raw.append(buf, n);
  std::fclose(f);
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  CString s = FromUtf8(raw);
  // The raw text may hold a password given on the command line.
  SecureZero(raw.data(), raw.size());
  SecureZero(buf, sizeof buf);
  return s;
}

namespace {

// The raw bytes of /proc/self/cmdline: the argument area, each argument
// ended by a zero byte.
std::string ReadRawCommandLine() {
  std::string raw;
  std::FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (!f) return raw;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) raw.append(buf, n);
  std::fclose(f);
  SecureZero(buf, sizeof buf);
  return raw;
}

// The start and end of the argument area (fields 48 and 49 of
// /proc/self/stat); false when they cannot be read.
bool ArgumentArea(std::uintptr_t& start, std::uintptr_t& end) {
  std::FILE* f = std::fopen("/proc/self/stat", "rb");
  if (!f) return false;
  char buf[2048];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The command name (field 2) is in parentheses and may hold blanks.
  const char* p = std::strrchr(buf, ')');
  if (!p) return false;
  int field = 2;
  unsigned long long a = 0, b = 0;
  for (const char* q = p + 1; *q; ++q) {
    if (*q != ' ') continue;
    ++field;
    if (field == 48) a = std::strtoull(q + 1, nullptr, 10);
    if (field == 49) b = std::strtoull(q + 1, nullptr, 10);
  }
  start = static_cast<std::uintptr_t>(a);
  end = static_cast<std::uintptr_t>(b);
  return a != 0 && b > a;
}

}  // namespace

CStringArray GetCommandLineArguments() {
  CStringArray args;
  std::string raw = ReadRawCommandLine();
  size_t at = 0;
  while (at < raw.size()) {
    size_t nEnd = raw.find('\0', at);
    if (nEnd == std::string::npos) nEnd = raw.size();
    args.push_back(FromUtf8(std::string_view(raw).substr(at, nEnd - at)));
    at = nEnd + 1;
  }
  // The raw text may hold a password given on the command line.
  SecureZero(raw.data(), raw.size());
  return args;
}

CStringArray GetProgramArguments(int argc, char** argv) {
  CStringArray args;
  args.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
  for (int i = 0; i < argc && argv[i]; ++i) args.push_back(FromUtf8(argv[i]));
  return args;
}

bool HideCommandLineArgument(size_t nIndex) {
  if (nIndex == 0) return false;  // the program's own path is left alone
  std::string raw = ReadRawCommandLine();
  // The kernel shows the argument area, which starts at the program's
  // argv[0] (program_invocation_name). It is written only when that is
  // where the area starts and it holds what the kernel shows, so nothing
  // else is overwritten.
  char* area = program_invocation_name;
  std::uintptr_t start = 0, end = 0;
  bool bWiped = false;
  if (area && !raw.empty() && ArgumentArea(start, end) && reinterpret_cast<std::uintptr_t>(area) == start &&
      raw.size() <= end - start && std::memcmp(area, raw.data(), raw.size()) == 0) {
    size_t nFrom = 0;
    for (size_t i = 0; i < nIndex && nFrom < raw.size(); ++i) {
      const size_t nZero = raw.find('\0', nFrom);
      nFrom = nZero == std::string::npos ? raw.size() : nZero + 1;
    }
    if (nFrom < raw.size()) {
      size_t nTo = raw.find('\0', nFrom);
      if (nTo == std::string::npos) nTo = raw.size();
      SecureZero(area + nFrom, nTo - nFrom);
      bWiped = true;
    }
  }
  SecureZero(raw.data(), raw.size());
  return bWiped;
}
