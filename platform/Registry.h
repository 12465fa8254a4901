// The Windows registry under HKEY_LOCAL_MACHINE, kept in one text file in the
// registry editor's export format (platform/RegistryFile.h).
//
// The file is CREDFLOW_REGISTRY, else "registry.reg" in the folder of the
// executable. A missing file reads as a registry holding only the key
// HKEY_LOCAL_MACHINE\SOFTWARE; the first write creates it, mode 0600.
//
// The calls behave as Windows' do: names compare without regard to case and
// keep the case they were first written with; value data are the raw bytes
// (a REG_SZ is UTF-16LE with its terminating zero, so a text of one character
// is 4 bytes); results are the Windows codes (ERROR_FILE_NOT_FOUND for a
// missing key or value, ERROR_MORE_DATA for a buffer too small, ...).
//
// Sharing between processes: every call sees what other processes wrote. A
// call first compares the file's identity (inode, size, times) with the one
// it last parsed and parses again only when it changed, so a read of an
// unchanged file costs one stat(). Every write is a read-modify-write under
// an exclusive lock on "<file>.lock": the file is read afresh, changed,
// written to "<file>.tmp", flushed and renamed over the old one, so that
// concurrent writers lose nothing and a crash leaves the old file or the new.
// A write that changes nothing leaves the file alone. Neither the lock nor
// the temporary file is reached through a link, and only the files the
// writer makes itself get the registry file's owner. A registry file whose
// folder its group or others may write (or that is a link made by another
// account) is not used at all: it fails with ERROR_ACCESS_DENIED, and
// RegGetFileProblem says why.
//
// A file that cannot be parsed is never overwritten: opening and reading
// fail with ERROR_BADDB, writes are refused with it, and RegGetFileProblem
// tells which line of which file is wrong. The problem handler (if set) hears
// of each broken state of the file once.
//
// Handles are opaque values looked up in a table, so that a stale or
// made-up handle yields ERROR_INVALID_HANDLE instead of reading freed memory.
// A handle names a key by its path: if another process deletes the key,
// calls on the handle fail with ERROR_KEY_DELETED until it exists again.
// CRegHandle owns one handle and closes it when destroyed.
//
// Thread safety: every call may be made from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/CString.h"
#include "platform/Error.h"
#include "platform/RegistryFile.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LPDWORD = DWORD*;
using LPBYTE = BYTE*;
using LPWSTR = char16_t*;

// The predefined root. It cannot be closed, and holds no values of its own.
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM DELETE_ACCESS = 0x00010000;
constexpr REGSAM KEY_READ = 0x00020019;
constexpr REGSAM KEY_WRITE = 0x00020006;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;
constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Opens an existing key below hKey (an empty or null subkey opens hKey
// again). ERROR_FILE_NOT_FOUND when a component is missing.
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
// Opens the key, creating every missing component of the path. Keys cannot
// be made directly below HKEY_LOCAL_MACHINE (ERROR_ACCESS_DENIED).
LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                     const void* lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition);
// RegCreateKeyExW with full access.
LONG RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
LONG RegCloseKey(HKEY hKey);

// The value's type and bytes. lpData null: only the size. A buffer too
// small: ERROR_MORE_DATA, *lpcbData the size needed, the buffer untouched.
// A null or empty name is the key's default value.
LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData);
// Stores cbData bytes as given (a REG_SZ should include its terminating zero).
LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData);
LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// The value at dwIndex in the key's order. *lpcchValueName is the buffer's
// size in characters on entry, the name's length (without terminator) on
// return. ERROR_NO_MORE_ITEMS past the last value.
LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// The subkey at dwIndex, subkeys in the order of their names without regard
// to case. The class and the time of last writing are not kept: the class
// comes back empty and the time pointer is ignored.
LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                   LPDWORD lpcchClass, void* lpftLastWriteTime);
// Counts of subkeys and values and their longest names and data.
LONG RegQueryInfoKeyW(HKEY hKey, LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcValues,
                      LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen);
// Deletes a subkey that has no subkeys of its own (ERROR_ACCESS_DENIED when
// it has some).
LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// Deletes a subkey and everything below it; a null subkey empties hKey of
// its subkeys and values.
LONG RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);

// Owns one open key; closes it when destroyed. Move-only.
class CRegHandle {
 public:
  CRegHandle() = default;
  explicit CRegHandle(HKEY h) : m_h(h) {}
  ~CRegHandle() { Close(); }
  CRegHandle(const CRegHandle&) = delete;
  CRegHandle& operator=(const CRegHandle&) = delete;
  CRegHandle(CRegHandle&& o) noexcept : m_h(std::exchange(o.m_h, nullptr)) {}
  CRegHandle& operator=(CRegHandle&& o) noexcept {
    if (this != &o) {
      Close();
      m_h = std::exchange(o.m_h, nullptr);
    }
    return *this;
  }
  HKEY Get() const { return m_h; }
  // For the out-argument of RegOpenKeyExW and RegCreateKeyW; closes what was held.
  PHKEY Receive() {
    Close();
    return &m_h;
  }
  HKEY Release() { return std::exchange(m_h, nullptr); }
  explicit operator bool() const { return m_h != nullptr; }
  void Close() {
    if (m_h) RegCloseKey(std::exchange(m_h, nullptr));
  }

 private:
  HKEY m_h = nullptr;
};

// ---- The store itself (no Windows counterpart).

// The path of the registry file in use.
CString RegGetFilePath();
// Uses another file from now on (tests; tools given a file). Open handles
// stay valid and name the same key paths in the new file.
void RegSetFilePath(const CString& strPath);

// When the file cannot be used (unparseable or unreadable): its description
// ("/path/registry.reg, line 7: the line is neither ...") and true. Looks at
// the file afresh.
bool RegGetFileProblem(CString& strProblem);

// Called, outside every lock of the registry, once for each broken state of
// the file with the description RegGetFileProblem gives. A handler that
// cannot take the report now returns false; the report is then kept, as one
// found while no handler is set, and handed over when the next one is set.
// The handler may be called from any thread, inside any registry call, and
// must not itself write to the registry.
void RegSetProblemHandler(std::function<bool(const CString&)> handler);

// How often the file was parsed, and how often a parse failed, in this
// process (diagnostics and tests).
std::uint64_t RegGetParseCount();
std::uint64_t RegGetParseFailureCount();

// The text of one key and everything below it, in the export format and the
// encoding asked for (strKeyPath: "SOFTWARE\..." below HKEY_LOCAL_MACHINE).
LONG RegExportKey(const CString& strKeyPath, RegTextEncoding encoding, std::string& strText);
// Applies a registry file's text to the registry in one write: all of it or,
// when it cannot be parsed (ERROR_BADDB, *pError tells where), none of it.
LONG RegImportText(std::string_view bytes, CRegParseError* pError);
