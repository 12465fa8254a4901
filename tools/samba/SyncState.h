// What the sync hook has already queued, so that it queues only new
// passwords.
//
// samba-tool gives the hook an account whenever one of its password or
// naming attributes changed: also when it was only renamed, disabled or
// enabled, and at its first pass every account there is. The hook forwards a
// password only when the account's pwdLastSet differs from the one it
// forwarded last, and for an account it has not seen, only when the password
// was set after forwarding began (the file's "since" time, written at its
// first use): the passwords that were there before are not forwarded.
//
// The file (PATH.accounts beside the queue) holds no secret: "since N" and
// one "GUID N" line per account, N the directory's time (100 ns since 1601).
// It is replaced in one step at each change (platform/AtomicFile.h), under
// the queue's lock.
#pragma once

#include <cstdint>
#include <map>

#include "platform/CString.h"
#include "platform/Types.h"

class CSyncState {
 public:
  explicit CSyncState(const CString& strPath) : m_strPath(strPath) {}

  // Reads the file; a missing one starts the state with "since" = nNow.
  // FALSE with the reason when it exists but cannot be read or parsed.
  BOOL Load(std::uint64_t nNow, CString& strError);
  // Whether a password with this pwdLastSet is new for the account.
  bool IsNew(const CString& strGuid, std::uint64_t nPwdLastSet) const;
  // Records it and writes the file.
  BOOL Record(const CString& strGuid, std::uint64_t nPwdLastSet, CString& strError);
  // Writes the file as it is (after Load made a new one).
  BOOL Save(CString& strError) const;

  std::uint64_t GetSince() const { return m_nSince; }
  bool IsFresh() const { return m_bFresh; }

  // The directory's time for a time in seconds since 1970.
  static std::uint64_t DirectoryTime(std::int64_t nUnixSeconds);

 private:
  CString m_strPath;
  std::uint64_t m_nSince = 0;
  bool m_bFresh = false;
  std::map<CString, std::uint64_t> m_accounts;
};
