// The controller's start-up: what the entry prepares before the service
// object takes over (crash-report flag, start-up options, the main log and
// the PATH in which Perl and the site's utilities are found).
#pragma once

#include "platform/CString.h"

// Fixed texts of the start-up.
inline constexpr const char16_t* kFlagFileName = u"DebugLogFlag.txt";
inline constexpr const char16_t* kApplicationName = u"KOR CredFlow Controller";
inline constexpr const char16_t* kApplicationVersion = u"Feb 26 2019";
inline constexpr const char16_t* kLogFixedName = u"KOR CredFlow Logfile.txt";
inline constexpr const char16_t* kLogBaseName = u"KOR CredFlow Logfile";
inline constexpr const char16_t* kLogExtension = u"txt";
inline constexpr const char16_t* kServiceName = u"KOR CredFlow Controller";
inline constexpr const char16_t* kDisplayName = u"KOR Password Synchronizer Controller, www.tarvox.example";
inline constexpr const char16_t* kDescriptionLine = u"Password Synchronization";
inline constexpr const char16_t* kNoticeLine = u"Copyright (c) TARVOX AG. All rights reserved.";
// Below the parent of the executable's folder ("/" between folders, in the
// system's form where used: NativePath).
inline constexpr const char16_t* kPerlFolder = u"KOR Perl/bin";
inline constexpr const char16_t* kUtilitiesFolder = u"KOR Utilities";

// Start-up option defaults: append off, console off, debug 0, log file on,
// port 7260, timeout 0.
inline constexpr int kDefaultPort = 7260;

// True when the flag file "DebugLogFlag.txt" in the executable's folder can
// be read; strDirectory then holds the folder crash reports go to. This
// platform has no crash-report library: the flag only decides the log line.
bool SetUpCrashReporting(CString& strDirectory);

// Start-up steps before the service object is built, in this order: the
// crash-report flag, the main log's trace level 0, the start-up options from
// the configuration file, the main log opened with them, and the line
// "Crash dump directory ...: <folder>" when the flag was found. A "debug"
// option above 0 then becomes the main log's trace level (at most 9).
void ReadOptionsAndOpenLog();

// The result of planning the PATH change for a module directory.
struct CEnvironmentPlan {
  BOOL m_bValid = FALSE;     // the module directory had a parent folder
  CString m_strNewPath;      // the value PATH is to get (valid only)
  CStringArray m_astrLines;  // the lines of the "Environment Variables" block
};

// Plans the PATH change: the Perl and utilities folders below the parent of
// strModuleDirectory (which ends in the path separator) go in front of
// strOldPath, joined with the PATH list separator. An empty old PATH adds no empty entry (which would stand for the
// working directory). Without a parent folder the plan is invalid and holds
// the line "Invalid directory - contact TARVOX AG.".
CEnvironmentPlan PlanEnvironment(const CString& strModuleDirectory, const CString& strOldPath);

// Puts the Perl and utilities folders in front of PATH and writes the
// "Environment Variables" block, then "---", to the main log. With a valid
// module directory it then computes the machine identity and writes the
// "Network Adapters" block, then "---".
void SetUpEnvironment();

class CMachineIdentity;
// The lines of the "Network Adapters" block: whether an address is used, the
// value used, and for each candidate its unit index, address and description.
CStringArray DescribeMachineIdentity(const CMachineIdentity& identity);
