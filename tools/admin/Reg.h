// credflow-admin reg: the registry in the manner of Windows' reg.exe, so that
// an administrator's habits carry over. Each operation lives in a file of its
// own (RegQuery.cpp, RegAdd.cpp, RegDelete.cpp, RegExport.cpp); this header
// holds what they share. Messages and exit codes are reg.exe's: 0 when the
// operation completed, 1 when it failed.
#pragma once

#include <string>
#include <vector>

#include "platform/CString.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "tools/admin/Commands.h"

namespace reg {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

// A key named on the command line: "HKLM\..." or "HKEY_LOCAL_MACHINE\...".
struct CKeyName {
  CString strSubKey;  // below HKEY_LOCAL_MACHINE, without a trailing backslash
  CString strShown;   // "HKEY_LOCAL_MACHINE\..." as typed, for messages
};
bool ParseKeyName(const std::string& strArg, CKeyName& key);

// The word, compared without regard to case.
bool IsWord(const std::string& strArg, const char* pszWord);
// An option of the form /name or -name, compared without regard to case.
bool IsOption(const std::string& strArg, const char* pszName);
bool LooksLikeOption(const std::string& strArg);
// /reg:32 or /reg:64, which change nothing: there is one view of the
// registry here, and both are it.
bool IsViewOption(const std::string& strArg);
// Besides its own options, QUERY, ADD and DELETE take the key (once, an
// argument that does not look like an option) and a view option. Takes
// strArg as either; false when it is neither, a syntax error.
bool TakeKeyOrView(const std::string& strArg, bool& bHaveKey, std::string& strKeyArg);

// Output: UTF-8 lines on standard output; errors on standard error.
void Out(const CString& strLine);
void Err(const CString& strLine);
// "ERROR: Invalid syntax." and where to find the usage of the operation.
int SyntaxError(const char* pszOperation);
int InvalidKeyName(const char* pszOperation);
// "ERROR: " and the system's text for the code; for a registry file that
// cannot be used, which line of which file is wrong.
int Failed(LONG lCode);
int Completed();
// Asks the question (ending in "(Yes/No)?") and reads the answer from standard input; an
// answer other than yes (or the end of input) is no.
bool Confirm(const CString& strQuestion);
int Cancelled();

// "REG_SZ", "REG_DWORD", ...; the type number for one without a name.
CString TypeName(DWORD dwType);
// The type of a name given to /t; false for an unknown one.
bool ParseTypeName(const std::string& strName, DWORD& dwType);
// The values and subkeys of an open key, read in the registry's order.
struct CValue {
  CString strName;
  DWORD dwType = REG_NONE;
  std::vector<BYTE> data;
};
LONG ReadValues(HKEY hKey, std::vector<CValue>& values);
LONG ReadSubkeys(HKEY hKey, CStringArray& names);
// Value data shown as reg.exe shows it: texts as they stand, numbers as
// 0x hex, binary data as hex digits, multi-strings joined by strSeparator.
CString FormatData(DWORD dwType, const std::vector<BYTE>& data, const CString& strSeparator);

int RunQuery(const AdminArgs& args);
int RunAdd(const AdminArgs& args);
int RunDelete(const AdminArgs& args);
int RunExport(const AdminArgs& args);
int RunImport(const AdminArgs& args);

}  // namespace reg

int RunReg(const AdminArgs& args);
