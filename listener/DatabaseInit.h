// The site's database initialisation, run once by the server thread before
// it listens.
#pragma once

#include "platform/CString.h"

class CLogFile;

// Deletes what crashed Perl runs left in the working directory, then runs
// "Scripts/DefineDatabase.txt" of strModuleDirectory (which ends in the path
// separator) with a CScriptRunner (section "Initialising Database", no title, no dumps,
// no secrets) and writes what came back to the log: the error lines, when
// there are any, under "@@ Initialising Database> Errors" with every line
// prefixed "[9998] ", then the output lines under "@@ Initialising
// Database> Output" with the prefix "[9999] " (the title even without
// output). A script that cannot be read is reported with "Error loading
// script file" and the lines read, if any, run all the same. Sets
// "Retry-Show-Status" in the product key, so that the first retry pass shows
// the retry status.
void RunDatabaseInitialisation(CLogFile& log, const CString& strModuleDirectory);
