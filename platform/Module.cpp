#include "platform/Module.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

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
