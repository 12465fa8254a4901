// New-password validation: the site's validation script judges a new
// password, given the packet's fields in the input block.
//
// The script accepts by saying nothing in particular and rejects by printing
// "{{SE " and a reason, which goes back to the password-filter client. A run
// that could not be carried out rejects as well: nothing was checked. With
// "Settings m_bValidation" off every new password is accepted.
//
// Threads: runs on the connection's thread; any number may run at once, each
// with its own script runner and files.
#pragma once

#include "log/LogFile.h"
#include "platform/CString.h"

// The Perl lines put in front of a site script: three comment lines, one
// "my $input_... = "...";" line for each of the seven fields, each value
// escaped for the inside of Perl double quotes (Perl reads it back as the
// text itself), and an empty line. arrBlock is emptied first. The host type
// is "$input_hosttype" for the validation, "$input_platform" (bPlatform) for
// the main analysis.
void BuildInputBlock(const CString& strSystem, const CString& strUserName, const CString& strPassword,
                     const CString& strTimestamp, const CString& strHostName, const CString& strHostUser,
                     const CString& strHostType, CStringArray& arrBlock, BOOL bPlatform = FALSE);

class CScriptRunner;
// Dumps a run for the full log: "<strName>> Script" (the lines run),
// "... Errors" and "... Output", each masked with the runner's mask list.
void DumpScriptRun(CLogFile& log, const CString& strName, const CStringArray& astrScript, const CScriptRunner& runner);

// The reason a user is given when the script run could not be carried out
// (files, process, output or time limit); the log holds the full reason.
constexpr const char16_t* kNotCheckedReason = u"The password could not be checked; try again later";

// The work of CConnection::ValidateNewPassword on the connection's log.
// strReply arrives holding "OK" and is left so on acceptance; on rejection it
// holds the reason: the script's, or kNotCheckedReason when the run failed.
// The password never reaches the log: every dump is masked with the password
// and its escaped form.
BOOL ValidateNewPassword(CLogFile& log, const CString& strSystem, const CString& strUserName,
                         const CString& strPassword, const CString& strTimestamp, const CString& strHostName,
                         const CString& strHostUser, const CString& strHostType, CString& strReply);
