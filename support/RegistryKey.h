// One key under a registry root, bound by its path, with failure-tolerant
// reads and writes of DWORD and text values.
//
// The system's one instance is the product key, reached through
// GetProductRegistryKey(): the log binds it to "SOFTWARE\Tarvox AG\KORCredFlow"
// once its file is open, records "Common-Logfile" there, and the retry list
// and the distribution read and write their values through it.
//
// Nothing here reports a failure: a read that fails (unbound key, missing
// value, value longer than 4 bytes, a registry file that cannot be used)
// yields the caller's default, and a write that fails changes nothing.
//
// Thread safety: the getters and setters may be called from any thread at
// once. SetPath is meant to run once, before other threads use the key; a
// later SetPath replaces the binding, and calls racing with it act on the old
// key or the new one, or yield their defaults.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/CString.h"
#include "platform/Registry.h"

class CRegistryKey {
 public:
  CRegistryKey() = default;
  virtual ~CRegistryKey();
  CRegistryKey(const CRegistryKey&) = delete;
  CRegistryKey& operator=(const CRegistryKey&) = delete;

  // Binds to hRoot\strPath: the first component must exist ("SOFTWARE"),
  // the others are created when missing. If any step fails the key stays
  // unbound (no handle at all), so reads yield their defaults and writes
  // land nowhere rather than in a key higher up the path. An unbound key
  // with a path tries the binding again at its next use: a registry file
  // that could not be used at start-up and is repaired later serves the
  // key from then on, without a restart.
  void SetPath(HKEY hRoot, const CString& strPath);

  // The value's 4 bytes as a little-endian number (a shorter value is
  // padded with zeros), whatever its type; or dwDefault.
  DWORD GetDWORD(LPCWSTR lpszName, DWORD dwDefault) const;
  // TRUE exactly when GetDWORD yields 1.
  BOOL GetBool(LPCWSTR lpszName, DWORD dwDefault) const;
  void SetDWORD(LPCWSTR lpszName, DWORD dwValue);
  // Stores the flag as a REG_DWORD, unchanged (2 stays 2).
  void SetBool(LPCWSTR lpszName, BOOL bValue);
  // Stores a REG_SZ: the text and its terminating zero.
  void SetString(LPCWSTR lpszName, const CString& strValue);

  // Whether the key is bound, after trying the binding again if it is not.
  bool IsBound() const { return OpenKey() != nullptr; }
  HKEY GetRoot() const { return m_hRoot.load(); }
  // The path given to SetPath. Not to be called while SetPath runs.
  const CString& GetPath() const { return m_strPath; }

 private:
  // The open key; binds again first when a path is set but not bound.
  HKEY OpenKey() const;

  // Serialises binding (SetPath and the retries of OpenKey).
  mutable std::mutex m_bindLock;
  std::atomic<bool> m_bPathSet{false};
  std::atomic<HKEY> m_hRoot{nullptr};
  // The open key, owned: closed when replaced and when the object goes.
  mutable std::atomic<HKEY> m_hKey{nullptr};
  CString m_strPath;
};

// The product key "SOFTWARE\Tarvox AG\KORCredFlow", process-wide; unbound
// until the log binds it.
CRegistryKey& GetProductRegistryKey();

// The product key's path below HKEY_LOCAL_MACHINE and the value the log
// writes there.
constexpr const char16_t* kProductKeyPath = u"SOFTWARE\\Tarvox AG\\KORCredFlow";
constexpr const char16_t* kCommonLogfileValue = u"Common-Logfile";
