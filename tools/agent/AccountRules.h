// The accounts credflow-agent lets a script change.
//
// Root, and every account whose uid is below the minimum ("minuid", 1000),
// are refused unless an "allowuser" line of the configuration names them:
// they are the system's own accounts, which no synchronised password should
// reach. So are, on Windows, the account named Administrator and the
// computer's built-in administrator under any name, and on both systems the
// accounts a "refuseuser" line names (without regard to case). The agent applies the rules to the ChangePassword calls of a script
// before it is stored, so that a refused script never runs: every call must
// name its account as a quoted Perl text (as the controller's main analysis
// writes them), and a call naming a refused account refuses the whole
// script. The sample common script applies the same rules again, read from
// the environment the agent gives its scripts (CREDFLOW_AGENT_MINUID,
// CREDFLOW_AGENT_ALLOWUSERS), for accounts it is handed otherwise.
#pragma once

#include <string_view>

#include "platform/CString.h"
#include "platform/Types.h"

class CAccountRules {
 public:
  static constexpr DWORD kDefaultMinUid = 1000;

  // "minuid N": the lowest uid a script may change.
  DWORD m_dwMinUid = kDefaultMinUid;
  // "allowuser NAMES": accounts changed whatever their uid, root included.
  CStringArray m_astrAllowed;

  // "refuseuser NAMES": further accounts refused unless allowuser names them.
  CStringArray m_astrRefused;

  // Adds the names of an allowuser (refuseuser) value (blanks or commas
  // between them). FALSE when a name is not one an account can have.
  BOOL AddAllowed(const CString& strList);
  BOOL AddRefused(const CString& strList);
  // Empty when the rules let the account be changed; else why not, naming
  // the rule. An account this host does not have is left to the script.
  CString CheckAccount(const CString& strName) const;
  // Empty when every ChangePassword call of the script text (UTF-8) names
  // an account the rules let be changed; else the first refusal.
  CString CheckScript(std::string_view text) const;
  // The two environment variables of the scripts.
  void Publish() const;

 private:
  static BOOL AddNames(const CString& strList, CStringArray& astrNames);
};
