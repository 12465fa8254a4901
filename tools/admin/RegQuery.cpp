// reg query KEY [/v NAME | /ve] [/s] [/se SEPARATOR]
#include <cstdio>

#include "tools/admin/Reg.h"

namespace reg {

namespace {

const char* const kQueryUsage =
    "REG QUERY KeyName [/v ValueName | /ve] [/s] [/se Separator]\n"
    "\n"
    "  KeyName    HKLM\\SubKey or HKEY_LOCAL_MACHINE\\SubKey\n"
    "  /v         Queries for a specific registry key value.\n"
    "  /ve        Queries for the default value or empty value name (Default).\n"
    "  /s         Queries all subkeys and values recursively (like dir /s).\n"
    "  /se        Specifies the separator (length of 1 character only) in\n"
    "             data string for REG_MULTI_SZ. Defaults to \"\\0\" as the separator.\n"
    "\n"
    "Examples:\n"
    "\n"
    "  REG QUERY \"HKLM\\SOFTWARE\\Tarvox AG\\KORCredFlow\\Controller\\Settings\" /v \"Settings m_nVerbose\"\n"
    "  REG QUERY \"HKLM\\SOFTWARE\\Tarvox AG\" /s\n";

struct CQuery {
  CString strValue;
  bool bValue = false;  // /v NAME or /ve
  bool bRecurse = false;
  CString strSeparator = u"\\0";
  int nMatches = 0;
};

CString ValueLine(const CString& strName, DWORD dwType, const std::vector<BYTE>& data, const CString& strSep) {
  return u"    " + (strName.IsEmpty() ? CString(u"(Default)") : strName) + u"    " + TypeName(dwType) + u"    " +
         FormatData(dwType, data, strSep);
}

// One key for /s: its name, its values and a blank line; then its subkeys.
LONG ShowTree(HKEY hKey, const CString& strShown, CQuery& q) {
  std::vector<CValue> values;
  LONG r = ReadValues(hKey, values);
  if (r != ERROR_SUCCESS) return r;
  if (!q.bValue) {
    Out(strShown);
    for (const CValue& v : values) Out(ValueLine(v.strName, v.dwType, v.data, q.strSeparator));
    Out(u"");
    q.nMatches += 1 + static_cast<int>(values.size());
  } else {
    for (const CValue& v : values) {
      if (v.strName.CompareNoCase(q.strValue) != 0) continue;
      Out(strShown);
      Out(ValueLine(v.strName, v.dwType, v.data, q.strSeparator));
      Out(u"");
      ++q.nMatches;
    }
  }
  CStringArray subkeys;
  r = ReadSubkeys(hKey, subkeys);
  if (r != ERROR_SUCCESS) return r;
  for (const CString& name : subkeys) {
    CRegHandle sub;
    // A subkey deleted meanwhile by someone else is simply no longer there.
    if (RegOpenKeyExW(hKey, name, 0, KEY_READ, sub.Receive()) != ERROR_SUCCESS) continue;
    r = ShowTree(sub.Get(), strShown + u"\\" + name, q);
    if (r != ERROR_SUCCESS) return r;
  }
  return ERROR_SUCCESS;
}

}  // namespace

int RunQuery(const AdminArgs& args) {
  CQuery q;
  std::string keyArg;
  bool haveKey = false, haveV = false, haveVe = false, haveSe = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (IsOption(a, "?")) {
      std::fputs(kQueryUsage, stdout);
      return kExitOk;
    }
    if (IsOption(a, "v")) {
      if (haveV || haveVe || i + 1 >= args.size()) return SyntaxError("QUERY");
      haveV = true;
      q.strValue = FromUtf8(args[++i]);
    } else if (IsOption(a, "ve")) {
      if (haveV || haveVe) return SyntaxError("QUERY");
      haveVe = true;
    } else if (IsOption(a, "s")) {
      if (q.bRecurse) return SyntaxError("QUERY");
      q.bRecurse = true;
    } else if (IsOption(a, "se")) {
      if (haveSe || i + 1 >= args.size() || FromUtf8(args[i + 1]).GetLength() != 1) return SyntaxError("QUERY");
      haveSe = true;
      q.strSeparator = FromUtf8(args[++i]);
    } else if (!TakeKeyOrView(a, haveKey, keyArg)) {
      return SyntaxError("QUERY");
    }
  }
  if (!haveKey) return SyntaxError("QUERY");
  CKeyName key;
  if (!ParseKeyName(keyArg, key)) return InvalidKeyName("QUERY");
  q.bValue = haveV || haveVe;

  CRegHandle h;
  LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.strSubKey, 0, KEY_READ, h.Receive());
  if (r != ERROR_SUCCESS) return Failed(r);

  if (q.bRecurse) {
    Out(u"");
    r = ShowTree(h.Get(), key.strShown, q);
    if (r != ERROR_SUCCESS) return Failed(r);
    if (q.bValue) Out(FormatText(u"End of search: %d match(es) found.", q.nMatches));
    return kExitOk;
  }

  std::vector<CValue> values;
  r = ReadValues(h.Get(), values);
  if (r != ERROR_SUCCESS) return Failed(r);
  if (q.bValue) {
    for (const CValue& v : values) {
      if (v.strName.CompareNoCase(q.strValue) != 0) continue;
      Out(u"");
      Out(key.strShown);
      Out(ValueLine(v.strName, v.dwType, v.data, q.strSeparator));
      Out(u"");
      return kExitOk;
    }
    if (haveVe) {
      // reg.exe shows a default value that was never set rather than failing.
      Out(u"");
      Out(key.strShown);
      Out(u"    (Default)    REG_SZ    (value not set)");
      Out(u"");
      return kExitOk;
    }
    return Failed(ERROR_FILE_NOT_FOUND);
  }
  CStringArray subkeys;
  r = ReadSubkeys(h.Get(), subkeys);
  if (r != ERROR_SUCCESS) return Failed(r);
  Out(u"");
  if (!values.empty()) {
    Out(key.strShown);
    for (const CValue& v : values) Out(ValueLine(v.strName, v.dwType, v.data, q.strSeparator));
    Out(u"");
  }
  for (const CString& s : subkeys) Out(key.strShown + u"\\" + s);
  return kExitOk;
}

}  // namespace reg
