// reg delete KEY [/v NAME | /ve | /va] [/f]
#include <cstdio>

#include "tools/admin/Reg.h"

namespace reg {

namespace {

const char* const kDeleteUsage =
    "REG DELETE KeyName [/v ValueName | /ve | /va] [/f]\n"
    "\n"
    "  KeyName    HKLM\\SubKey or HKEY_LOCAL_MACHINE\\SubKey\n"
    "  ValueName  The value name, under the selected Key, to delete.\n"
    "             When omitted, all subkeys and values under the Key are deleted.\n"
    "  /ve        delete the value of empty value name (Default).\n"
    "  /va        delete all values under this key.\n"
    "  /f         Forces the deletion without prompt.\n"
    "\n"
    "Examples:\n"
    "\n"
    "  REG DELETE \"HKLM\\SOFTWARE\\Tarvox AG\\KORCredFlow\\Controller\\Settings\" /v \"Settings m_nVerbose\" /f\n";

}  // namespace

int RunDelete(const AdminArgs& args) {
  std::string keyArg;
  CString name;
  bool haveKey = false, haveV = false, haveVe = false, haveVa = false, force = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (IsOption(a, "?")) {
      std::fputs(kDeleteUsage, stdout);
      return kExitOk;
    }
    bool any = haveV || haveVe || haveVa;
    if (IsOption(a, "v")) {
      if (any || i + 1 >= args.size()) return SyntaxError("DELETE");
      haveV = true;
      name = FromUtf8(args[++i]);
    } else if (IsOption(a, "ve")) {
      if (any) return SyntaxError("DELETE");
      haveVe = true;
    } else if (IsOption(a, "va")) {
      if (any) return SyntaxError("DELETE");
      haveVa = true;
    } else if (IsOption(a, "f")) {
      force = true;
    } else if (!TakeKeyOrView(a, haveKey, keyArg)) {
      return SyntaxError("DELETE");
    }
  }
  if (!haveKey) return SyntaxError("DELETE");
  CKeyName key;
  if (!ParseKeyName(keyArg, key) || key.strSubKey.IsEmpty()) return InvalidKeyName("DELETE");

  CRegHandle h;
  LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.strSubKey, 0, KEY_ALL_ACCESS, h.Receive());
  if (r != ERROR_SUCCESS) return Failed(r);

  if (haveV || haveVe) {
    if (RegQueryValueExW(h.Get(), name, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      return Failed(ERROR_FILE_NOT_FOUND);
    }
    CString shown = haveVe ? CString(u"(Default)") : name;
    if (!force && !Confirm(FormatText(u"Delete the registry value %s (Yes/No)?", shown))) return Cancelled();
    r = RegDeleteValueW(h.Get(), name);
    return r == ERROR_SUCCESS ? Completed() : Failed(r);
  }
  if (haveVa) {
    if (!force && !Confirm(FormatText(u"Delete all values under the registry key %s (Yes/No)?", key.strShown))) {
      return Cancelled();
    }
    std::vector<CValue> values;
    r = ReadValues(h.Get(), values);
    for (size_t i = 0; r == ERROR_SUCCESS && i < values.size(); ++i) {
      r = RegDeleteValueW(h.Get(), values[i].strName);
      if (r == ERROR_FILE_NOT_FOUND) r = ERROR_SUCCESS;  // someone was quicker
    }
    return r == ERROR_SUCCESS ? Completed() : Failed(r);
  }
  if (!force && !Confirm(FormatText(u"Permanently delete the registry key %s (Yes/No)?", key.strShown))) {
    return Cancelled();
  }
  h.Close();
  r = RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.strSubKey);
  return r == ERROR_SUCCESS ? Completed() : Failed(r);
}

}  // namespace reg
