// The retry tests' surroundings: a registry file and a main log file of the
// test program's own, and entries made to order.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "listener/RetryList.h"
#include "log/LogFile.h"
#include "platform/Text.h"
#include "support/RegistryKey.h"

namespace retrytest {

namespace fs = std::filesystem;

constexpr std::int64_t kNoon = 1766059200;  // a fixed day, 12:00:00 in some zone

// A registry file and a main log file of this test program's own.
class CRetryEnv {
 public:
  CRetryEnv() {
    m_dir = fs::temp_directory_path() / ("credflow-retry-" + std::to_string(::getpid()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    ::setenv("CREDFLOW_REGISTRY", (m_dir / "registry.reg").c_str(), 1);
    GetProductRegistryKey().SetPath(HKEY_LOCAL_MACHINE, kProductKeyPath);
    GetMainLog().OpenInFolder(FromUtf8(m_dir.string() + "/"), FALSE, TRUE, TRUE, u"log.txt", u"", u"");
  }
  ~CRetryEnv() {
    GetMainLog().Close();
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  const fs::path& Dir() const { return m_dir; }

 private:
  fs::path m_dir;
};

inline CRetryEnv& Env() {
  static CRetryEnv env;
  return env;
}

// The retry values of the product's key: retries on, a pass due every
// nEveryMinutes, given up after nGiveUp (counted in minutes), and no status
// or clearing asked for.
inline void SetRetrySettings(DWORD nEveryMinutes, DWORD nGiveUp) {
  CRegistryKey& key = GetProductRegistryKey();
  key.SetDWORD(u"Retry-Failed-Connex", 1);
  key.SetDWORD(u"Retry-Every-Minutes", nEveryMinutes);
  key.SetDWORD(u"Retry-Give-Up-Hours", nGiveUp);
  key.SetBool(u"Retry-Show-Status", FALSE);
  key.SetBool(u"Retry-Clear-List", FALSE);
}

inline std::string LogText() {
  std::ifstream in(Env().Dir() / "log.txt", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline std::unique_ptr<CRetryEntry> Entry(const char16_t* pszAddress, const char16_t* pszUser,
                                          const char16_t* pszPassword, std::int64_t tQueued, int nPort = 7261) {
  auto e = std::make_unique<CRetryEntry>();
  e->m_strAddress = pszAddress;
  e->m_strLabel = CString(u"Agent ") + pszAddress;
  e->m_strUserName = pszUser;
  e->m_astrMasks = {pszPassword};
  e->m_astrScript = {CString(u"ChangePassword(\"") + pszUser + u"\", \"" + pszPassword + u"\");"};
  e->m_tQueued = e->m_tLastAttempt = tQueued;
  e->m_nPort = nPort;
  return e;
}

}  // namespace retrytest
