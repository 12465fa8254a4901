// The site's fingerprint salt texts, from the settings "Settings
// strFingerprintSalt1" (31 characters) and "Settings strFingerprintSalt2"
// (35 characters) under the settings key, read afresh at every use. A
// missing value gives the built-in text. A value of another length, or one
// holding a character outside printable ASCII, is ignored: the built-in text
// stands in and a warning names the setting (never its text).
//
// Every party that derives fingerprints (the agents, credflow-admin) must use
// the same two texts. Changing them changes the protection key of the stored
// security keys, which then no longer pass their check.
//
// Thread safety: may be called from any thread.
#pragma once

#include "crypto/FingerprintSalt.h"
#include "platform/CString.h"

// The salts to digest. Warnings go to pastrWarnings when given; otherwise to
// the main log, once for each bad value the process meets (not at every read).
CFingerprintSalts ReadFingerprintSalts(CStringArray* pastrWarnings = nullptr);
