// The spool: how the password filter inside the security authority hands a
// change over to the client service.
//
// A change is one file in the spool folder, written by the filter the
// moment the system reports the change, whether or not the service runs;
// the service forwards the spooled changes oldest first and removes each
// once a controller has accepted it. Nothing else connects the two: the
// filter never waits for the service.
//
// Each file holds one change sealed for this machine (platform/MachineSeal.h:
// the data protection API's machine scope), so that no password lies in the
// clear on the disk; the folder itself is made with a list that admits the
// account the filter and the service run under (the system) alone, in a
// folder that only that account and the administrators may change
// (EnsureClientFolder, filter/ClientLog.h), and a folder that admits others
// is not used. A file is written to a temporary
// name, flushed and renamed into place, so that the service never sees half
// a change, and a crash of either side leaves whole entries only.
//
// Entry names are "change-" followed by the time of the change in
// microseconds since 1970 and a counter, both in fixed-width hexadecimal, so
// that the names sort in the order the changes were made; names that do not
// end in ".cfs" (a temporary file a crash left) are not entries.
//
// Thread safety: a CChangeSpool keeps no state beyond its folder; any number
// of threads and processes may put and take entries at once.
#pragma once

#include <string>
#include <string_view>

#include "platform/CString.h"
#include "platform/Types.h"

// One change as the filter learned it. The destructor wipes the password.
struct CSpooledChange {
  CString strUserName;   // the account's name, as the system gave it
  CString strSystem;     // its domain
  CString strPassword;   // the new password
  CString strTimestamp;  // the local time of the change, "YYYY-MM-DD HH:MM:SS"
  BOOL bChange = TRUE;   // TRUE: changed by the user; FALSE: set by an administrator

  CSpooledChange() = default;
  CSpooledChange(const CSpooledChange&) = default;
  CSpooledChange& operator=(const CSpooledChange&) = default;
  ~CSpooledChange() { strPassword.Wipe(); }
};

// The plain bytes of an entry (the caller wipes them once sealed), and their
// reading: FALSE for bytes that are not a whole entry of this format.
std::string EncodeSpooledChange(const CSpooledChange& change);
BOOL DecodeSpooledChange(std::string_view bytes, CSpooledChange& change);

class CChangeSpool {
 public:
  explicit CChangeSpool(CString strFolder) : m_strFolder(std::move(strFolder)) {}

  const CString& GetFolder() const { return m_strFolder; }

  // Makes the folder when it does not exist (its parents as ordinary
  // folders, the spool itself with the owner-only list) and checks that it
  // is private. FALSE with the reason otherwise; nothing is then written to
  // it or read from it.
  BOOL Prepare(CString& strError) const;

  // Seals the change and writes it as a new entry. FALSE with the reason.
  BOOL Put(const CSpooledChange& change, CString& strError) const;

  // The entries' names, oldest first.
  CStringArray List() const;

  // Reads and unseals one entry: 1 with the change, 0 when it is gone, -1
  // with the reason when it cannot be read or does not unseal (damaged, or
  // sealed on another machine).
  int Read(const CString& strName, CSpooledChange& change, CString& strError) const;

  // Removes an entry (one that is gone already counts as removed).
  BOOL Remove(const CString& strName, CString& strError) const;

  // Renames a damaged entry so that it is no longer taken, and kept for
  // inspection ("<name>.damaged").
  BOOL SetAside(const CString& strName, CString& strError) const;

 private:
  CString m_strFolder;
};

// The size limit of one entry's file: an entry that is larger is damaged.
constexpr size_t kMaxSpoolEntryBytes = 64 * 1024;
