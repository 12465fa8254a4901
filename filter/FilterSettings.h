// What the password filter and the client service read from the client's
// key (filter/ClientKey.h), with the defaults of missing values.
//
// The words of the Linux client's credflow-client.cfg (client/ClientConfig.h)
// are read as that file's lines are; "queue" is not used here, as the spool
// takes its place. The words of the Windows client alone:
//   validate          1: the filter has each new password checked by the
//                     controllers before it accepts it (default 0)
//   validate-timeout  seconds for the whole of that check, however many
//                     controllers it tries (1 to 60, default 5)
//   spool             the spool folder (default "Spool" in the client's folder)
// "log" defaults to "credflow-client.log" in the client's folder, and
// "domain" (the @SYSTEM of every request, the domain's NetBIOS name) to the
// domain of the account the filter runs under, USERDOMAIN.
//
// Thread safety: the functions keep no state.
#pragma once

#include "client/ClientConfig.h"
#include "platform/CString.h"
#include "platform/Types.h"

struct CFilterSettings {
  CClientConfig config;
  BOOL bValidate = FALSE;
  DWORD dwValidateTimeout = 5;
  CString strSystem;  // "domain", or its default
  CString strSpool;
};

// Reads the key afresh. The defaults stand for missing values and for values
// that cannot be used; astrProblems gets one text for each of those and for
// each word that is not known.
void LoadFilterSettings(CFilterSettings& settings, CStringArray& astrProblems);

// The client's own folder: CREDFLOW_DATA_DIR when set, else "Tarvox
// AG\KORCredFlow\Client" below the machine's common application data
// (ProgramData).
CString GetClientDataFolder();
