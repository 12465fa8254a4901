// CScriptRunner: runs one Perl script, given as lines, and captures what it
// prints.
//
// A run writes the script and a batch file into the working directory,
// starts the batch under the command interpreter (credflow-cmd: the program
// named by COMSPEC when that is set, else the one in the module directory)
// and waits without time limit for it to end. The batch runs "TarvoxPerl",
// found through PATH, on the script. Four streams come back as lists: the
// batch's own output and errors and Perl's output and errors. Every file of
// the run is created mode 0600 and deleted before Run returns.
//
// Working directory: the folder of CAppPaths, used only when it is private to
// this account (a real folder, owned by this user, no access for others) and
// its path can stand on a command line. Otherwise the runs use a private
// folder made for them below the temporary directory, and the main log says
// so once.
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
#pragma once

#include "platform/CString.h"

class CLogFile;

class CScriptRunner {
 public:
  // Copies everything; m_strWorkDir is the working directory as it stands.
  CScriptRunner(const CString& strSection, const CString& strTitle, const CStringArray& astrScript, BOOL bShowScript,
                BOOL bShowOutput, const CStringArray& astrSecrets, CLogFile* pDumpLog = nullptr);
  // Wipes the texts that may hold a secret.
  virtual ~CScriptRunner();
  CScriptRunner(const CScriptRunner&) = delete;
  CScriptRunner& operator=(const CScriptRunner&) = delete;

  // Runs the script; always returns 1. A failed start is written to the main
  // log as "Create Process (Run PERL)" with the command line and the system's
  // text, and leaves the four lists empty.
  int Run(DWORD dwTag);

  // Masks a copy of script text or output for a dump: with an empty secrets
  // list nothing changes; otherwise a line beginning "{{** " becomes
  // "{{** ########", and every occurrence of every secret becomes "########"
  // (quoted or not, after "..: " or not), as MaskText does.
  static void MaskSecrets(CStringArray& astrLines, const CStringArray& astrSecrets);

  // Deletes the files crashed runs left in the working directory ("KOR-*").
  // Called once at start-up, before the first run.
  static void DeleteLeftoverFiles();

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
  void CollectSecrets();
  void Dump() const;

  CLogFile* m_pDumpLog;
};
