// One account as "samba-tool user syncpasswords" hands it to its --script: the
// LDIF of one object on standard input, with the attributes the cache was
// initialised with (docs/samba.md gives the list).
//
// The LDIF is the directory library's: "name: value" lines, "name:: value"
// for a value in base64 (the cleartext always comes so), a line that starts
// with one blank continuing the one before, "#" comment lines. Only the
// attributes below are kept; others are skipped. Values are UTF-8.
//
//   sAMAccountName         the account's name, as the controller gets it
//   userPrincipalName      its principal name
//   objectGUID             the object's identity, which a rename keeps
//   pwdLastSet             when the password was last set (100 ns since 1601);
//                          0 when the account must change it at its next logon
//   userAccountControl     the account's flags
//   memberOf               the distinguished names of its groups; the group's
//                          name is the value of the first component
//   virtualClearTextUTF8   the new password, when the directory holds one
//
// The parser takes what it is given as outside input: every line and value
// is bounded by the input's size (itself bounded by the caller), a base64
// value that does not decode is an error, and a repeated single-valued
// attribute is an error. Every copy of the password it makes is wiped.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/CString.h"
#include "platform/Types.h"

struct CSyncedAccount {
  CString strAccount;
  CString strPrincipal;
  CString strGuid;
  CStringArray astrGroups;
  std::uint64_t nPwdLastSet = 0;
  bool bPwdLastSet = false;
  DWORD dwAccountControl = 0;
  bool bPassword = false;
  CString strPassword;

  CSyncedAccount() = default;
  CSyncedAccount(const CSyncedAccount&) = delete;
  CSyncedAccount& operator=(const CSyncedAccount&) = delete;
  ~CSyncedAccount() { strPassword.Wipe(); }
};

// Reads one object's LDIF into account. FALSE with the reason in strError
// (never a value of the input) when the text is not LDIF as described, or
// holds no sAMAccountName or objectGUID.
BOOL ParseSyncedAccount(std::string_view ldif, CSyncedAccount& account, CString& strError);

// A decimal number of at most nMax, digits only (as the directory and the
// hook's own files write them); FALSE for anything else.
bool ParseDecimal(std::string_view s, std::uint64_t nMax, std::uint64_t& v);

// The name of a group from its distinguished name: the value of the first
// component, its escapes ("\,", "\2C") undone. Empty when there is none.
CString GroupNameFromDn(const CString& strDn);
