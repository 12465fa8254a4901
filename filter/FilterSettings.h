// What the password filter and the client service read from the client's
// key (filter/ClientKey.h), with the defaults of missing values.
//
// The words: "controller" (HOST:PORT, tried in order), "timeout" (seconds
// for one exchange with a controller), "validate" (1: the filter has each
// new password checked by the controllers), "validate-timeout" (seconds for
// the whole of that check, default 5), "unanswered" ("accept" or "refuse":
// a check no controller answered), "include", "exclude" (account name
// patterns with "*" and "?"), "include-group", "exclude-group" (groups),
// "system" (the @SYSTEM of every request: the domain's NetBIOS name; default
// the domain of the account the filter runs under), "spool" (the spool
// folder), "log" (the client's log file), "tls-ca", "tls-cert", "tls-key".
//
// Thread safety: the functions keep no state.
#pragma once

#include "platform/CString.h"
#include "platform/Types.h"

struct CFilterSettings {
  CStringArray astrControllers;
  DWORD dwTimeout = 30;
  BOOL bValidate = FALSE;
  DWORD dwValidateTimeout = 5;
  BOOL bUnansweredAccept = TRUE;
  CStringArray astrInclude, astrExclude, astrIncludeGroup, astrExcludeGroup;
  CString strSystem;
  CString strSpool;
  CString strLog;
  CString strTlsCa, strTlsCert, strTlsKey;
};

// Reads the key afresh. The defaults stand for missing values and for values
// that cannot be used; astrProblems gets one text for each of those and for
// each word that is not known.
void LoadFilterSettings(CFilterSettings& settings, CStringArray& astrProblems);

// The client's own folder: CREDFLOW_DATA_DIR when set, else "Tarvox
// AG\KORCredFlow\Client" below the machine's common application data
// (ProgramData). The spool is its "Spool" folder and the log its
// "credflow-client.log" unless the key names others.
CString GetClientDataFolder();

// Why an account is never reported, or kReported.
enum class AccountSkip {
  kReported,
  kMachine,      // a machine account (its name ends in "$")
  kKrbtgt,       // the key distribution service's account
  kExcluded,     // it matches an "exclude" pattern
  kNotIncluded,  // "include" patterns are given and it matches none
};
// The account's name as the system gives it (no domain); dwRid its relative
// identifier when known (the key distribution account's is 502), else 0.
// Patterns compare without regard to case. Groups are not looked at here.
AccountSkip GetAccountSkip(const CString& strAccount, DWORD dwRid, const CFilterSettings& settings);
// The reason as the log shows it ("a machine account").
const char16_t* AccountSkipText(AccountSkip skip);

// Whether the name matches the pattern: "*" any run of characters, "?" any
// one, everything else itself without regard to case.
bool MatchesAccountPattern(const CString& strName, const CString& strPattern);
