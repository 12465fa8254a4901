// CScriptRunner: runs one Perl script, given as lines, and captures what it
// prints.
//
// A run writes the script and a batch file into the working directory,
// starts the batch under the command interpreter (credflow-cmd: the program
// named by COMSPEC when that is set, else the one in the module directory)
// in a process group of its own, and waits for it to end, at most "Settings
// m_nScriptTimeout" seconds (kDefaultTimeoutSeconds when missing or 0). The
// batch runs "TarvoxPerl", found through PATH, on the script. Four streams
// come back as lists: the batch's own output and errors and Perl's output
// and errors. Every file of the run is created mode 0600 and deleted before
// Run returns.
//
// A run that could not be carried out sets m_bRunFailed and says why in
// m_strRunFailure: no working directory, a file not written, the command
// interpreter not started, the time limit reached or the controller's stop
// (the process group is then killed), a captured file not read back, or a
// batch that ended with a non-zero exit code while Perl printed nothing (the
// interpreter is missing or broken, or the script did not compile or died
// before it answered). A script that ran and printed nothing is not a
// failure: what it means is the caller's to decide. Every failed run is
// logged with its reason in the run's log: the log given at construction,
// else the main log.
//
// Working directory: the folder of CAppPaths, used only when it is private to
// this account (a real folder, owned by this user, no access for others) and
// its path can stand on a command line. Otherwise the runs use one private
// folder made for them below the temporary directory, kept for the rest of
// the process and removed when it ends; the main log says so once.
//
// Secrets: the caller's list (m_astrSecrets) is extended by every text the
// script prints after "{{** ". The captured lists are never masked; the dumps
// of the script and of Perl's streams are. Dumps go to the log given at
// construction (the log of the connection that runs the script), or nowhere;
// that log also gets the extended list as masks for all its later lines.
//
// Threads: a runner is made on its caller's stack and used by that thread
// only; any number of runners may run at once. Run numbers are drawn from one
// process-wide counter, so the file sets of concurrent runs never meet.
// TerminateAll may be called from any thread.
#pragma once

#include "platform/CString.h"

class CLogFile;

class CScriptRunner {
 public:
  static constexpr DWORD kDefaultTimeoutSeconds = 60;

  // Copies everything; m_strWorkDir is the working directory as it stands.
  CScriptRunner(const CString& strSection, const CString& strTitle, const CStringArray& astrScript, BOOL bShowScript,
                BOOL bShowOutput, const CStringArray& astrSecrets, CLogFile* pDumpLog = nullptr);
  // Wipes the texts that may hold a secret.
  virtual ~CScriptRunner();
  CScriptRunner(const CScriptRunner&) = delete;
  CScriptRunner& operator=(const CScriptRunner&) = delete;

  // Runs the script; always returns 1, m_bRunFailed tells whether the run
  // was carried out. A failed start is written to the main log as "Create
  // Process (Run PERL)" with the command line and the system's text, and
  // leaves the four lists empty.
  int Run(DWORD dwTag);

  // Ends every run in progress at once: the process group of each is killed
  // and its Run returns with m_bRunFailed set. Runs started afterwards are
  // not affected. For the stop, once the connections' time is up.
  static void TerminateAll();

  // Masks a copy of script text or output for a dump: with an empty secrets
  // list nothing changes; otherwise a line beginning "{{** " becomes
  // "{{** ########", and every occurrence of every secret becomes "########"
  // (quoted or not, after "..: " or not), as MaskText does.
  static void MaskSecrets(CStringArray& astrLines, const CStringArray& astrSecrets);

  // Deletes the files crashed runs left in the working directory ("KOR-*").
  // Called once at start-up, before the first run.
  static void DeleteLeftoverFiles();

  BOOL m_bRunFailed = FALSE;
  CString m_strRunFailure;
  BOOL m_bShowScript;
  BOOL m_bShowOutput;
  CString m_strWorkDir;
  CString m_strSection;
  CString m_strTitle;
  CString m_strBatchFile;
  CString m_strDosOutputFile;
  CString m_strDosErrorFile;
  CString m_strScriptFile;
  CString m_strPerlOutputFile;
  CString m_strPerlErrorFile;
  CStringArray m_astrDosErrors;
  CStringArray m_astrDosOutput;
  CStringArray m_astrBatch;
  CStringArray m_astrPerlErrors;
  CStringArray m_astrPerlOutput;
  CStringArray m_astrScript;
  CStringArray m_astrSecrets;

 private:
  void FormPaths(DWORD dwTag, DWORD dwRun);
  void DeleteFiles() const;
  void BuildBatch();
  void Execute();
  void ReadCapturedFiles();
  // Marks the run failed; the first reason is kept.
  void Fail(const CString& strReason);
  void CollectSecrets();
  void Dump() const;

  CLogFile* m_pDumpLog;
};
