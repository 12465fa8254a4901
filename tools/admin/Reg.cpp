// credflow-admin reg: dispatch, key names, messages and value formatting.
#include "tools/admin/Reg.h"

#include <algorithm>
#include <cstdio>

#include "platform/Terminal.h"
#include "platform/Text.h"

namespace reg {

namespace {

const char* const kUsage =
    "REG Operation [Parameter List]\n"
    "\n"
    "  Operation  [ QUERY | ADD | DELETE | EXPORT | IMPORT ]\n"
    "\n"
    "Return Code:\n"
    "\n"
    "  0 - Successful\n"
    "  1 - Failed\n"
    "\n"
    "For help on a specific operation type:\n"
    "\n"
    "  REG Operation /?\n"
    "\n"
    "Examples:\n"
    "\n"
    "  REG QUERY /?\n"
    "  REG ADD /?\n"
    "  REG DELETE /?\n"
    "  REG EXPORT /?\n"
    "  REG IMPORT /?\n"
    "\n"
    "Only HKEY_LOCAL_MACHINE (HKLM) is kept. The registry is the file named by\n"
    "CREDFLOW_REGISTRY, else registry.reg beside the programs.\n";

}  // namespace

bool ParseKeyName(const std::string& strArg, CKeyName& key) {
  CString s = FromUtf8(strArg);
  int bs = s.Find(u'\\');
  CString root = bs < 0 ? s : s.Left(bs);
  CString rest = bs < 0 ? CString() : s.Mid(bs + 1);
  if (root.CompareNoCase(u"HKLM") != 0 && root.CompareNoCase(u"HKEY_LOCAL_MACHINE") != 0) return false;
  while (!rest.IsEmpty() && rest[rest.GetLength() - 1] == u'\\') rest = rest.Left(rest.GetLength() - 1);
  // Two backslashes in a row name no key.
  if (rest.Find(u"\\\\") >= 0 || (!rest.IsEmpty() && rest[0] == u'\\')) return false;
  key.strSubKey = rest;
  key.strShown = rest.IsEmpty() ? CString(kRegRootName) : CString(kRegRootName) + u"\\" + rest;
  return true;
}

bool IsWord(const std::string& strArg, const char* pszWord) {
  return FromUtf8(strArg).CompareNoCase(CString(pszWord)) == 0;
}

bool IsOption(const std::string& strArg, const char* pszName) {
  return strArg.size() >= 2 && (strArg[0] == '/' || strArg[0] == '-') && IsWord(strArg.substr(1), pszName);
}

bool LooksLikeOption(const std::string& strArg) {
  return strArg.size() >= 2 && (strArg[0] == '/' || strArg[0] == '-') && strArg.find('/', 1) == std::string::npos;
}

bool IsViewOption(const std::string& strArg) { return IsOption(strArg, "reg:32") || IsOption(strArg, "reg:64"); }

bool TakeKeyOrView(const std::string& strArg, bool& bHaveKey, std::string& strKeyArg) {
  if (IsViewOption(strArg)) return true;
  if (bHaveKey || LooksLikeOption(strArg)) return false;
  bHaveKey = true;
  strKeyArg = strArg;
  return true;
}

void Out(const CString& strLine) {
  std::string s = ToUtf8(strLine);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stdout);
}

void Err(const CString& strLine) {
  std::fflush(stdout);
  std::string s = ToUtf8(strLine);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stderr);
}

int SyntaxError(const char* pszOperation) {
  Err(u"ERROR: Invalid syntax.");
  Err(FormatText(u"Type \"REG %s /?\" for usage.", pszOperation));
  return kExitFailed;
}

int InvalidKeyName(const char* pszOperation) {
  Err(u"ERROR: Invalid key name.");
  Err(FormatText(u"Type \"REG %s /?\" for usage.", pszOperation));
  return kExitFailed;
}

int Failed(LONG lCode) {
  DWORD code = static_cast<DWORD>(lCode);
  CString problem;
  if (code == ERROR_BADDB && RegGetFileProblem(problem)) {
    Err(u"ERROR: The registry file cannot be used: " + problem);
    Err(u"Fix that line, or replace the file with a good export; the registry is not written until then.");
    return kExitFailed;
  }
  // A file in a place others could tamper with.
  if (code == ERROR_ACCESS_DENIED && RegGetFileProblem(problem)) {
    Err(u"ERROR: The registry file cannot be used: " + problem);
    return kExitFailed;
  }
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_KEY_DELETED) {
    Err(u"ERROR: The system was unable to find the specified registry key or value.");
    return kExitFailed;
  }
  CString text;
  if (!FormatSystemMessage(code, text)) text = FormatText(u"Error %u.", code);
  text.TrimRight();
  Err(u"ERROR: " + text);
  return kExitFailed;
}

int Completed() {
  Out(u"The operation completed successfully.");
  return kExitOk;
}

bool Confirm(const CString& strQuestion) {
  std::string q = ToUtf8(strQuestion) + " ";
  std::fwrite(q.data(), 1, q.size(), stdout);
  std::fflush(stdout);
  char buf[64];
  if (!std::fgets(buf, sizeof buf, stdin)) {
    std::fputc('\n', stdout);
    return false;
  }
  // An answer piped in is not echoed: end the prompt's line for it.
  if (!IsStdinTerminal()) std::fputc('\n', stdout);
  CString a = FromUtf8(buf);
  a.Trim();
  return a.CompareNoCase(u"y") == 0 || a.CompareNoCase(u"yes") == 0;
}

int Cancelled() {
  Out(u"The operation was cancelled by the user.");
  return kExitFailed;
}

namespace {

struct TypeEntry {
  DWORD type;
  const char16_t* name;
};
const TypeEntry kTypes[] = {
    {REG_NONE, u"REG_NONE"},
    {REG_SZ, u"REG_SZ"},
    {REG_EXPAND_SZ, u"REG_EXPAND_SZ"},
    {REG_BINARY, u"REG_BINARY"},
    {REG_DWORD, u"REG_DWORD"},
    {REG_DWORD_BIG_ENDIAN, u"REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, u"REG_LINK"},
    {REG_MULTI_SZ, u"REG_MULTI_SZ"},
    {8, u"REG_RESOURCE_LIST"},
    {9, u"REG_FULL_RESOURCE_DESCRIPTOR"},
    {10, u"REG_RESOURCE_REQUIREMENTS_LIST"},
    {REG_QWORD, u"REG_QWORD"},
};

std::u16string Utf16Of(const std::vector<BYTE>& d) {
  std::u16string s;
  for (size_t i = 0; i + 1 < d.size(); i += 2) s.push_back(static_cast<char16_t>(d[i] | (d[i + 1] << 8)));
  return s;
}

}  // namespace

LONG ReadValues(HKEY hKey, std::vector<CValue>& values) {
  values.clear();
  DWORD maxData = 0;
  LONG r = RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, nullptr, &maxData);
  if (r != ERROR_SUCCESS) return r;
  std::vector<char16_t> name(kRegMaxValueNameChars + 1);
  std::vector<BYTE> data(maxData);
  for (DWORD i = 0;; ++i) {
    DWORD cch = static_cast<DWORD>(name.size()), cb = static_cast<DWORD>(data.size()), type = 0;
    r = RegEnumValueW(hKey, i, name.data(), &cch, nullptr, &type, data.data(), &cb);
    if (r == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (r == ERROR_MORE_DATA) {
      // Another process made a value longer since we asked: start over.
      RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, nullptr, &maxData);
      data.resize(std::max<size_t>(maxData, cb));
      values.clear();
      i = static_cast<DWORD>(-1);
      continue;
    }
    if (r != ERROR_SUCCESS) return r;
    values.push_back({CString(name.data(), static_cast<int>(cch)), type, std::vector<BYTE>(data.begin(), data.begin() + cb)});
  }
}

LONG ReadSubkeys(HKEY hKey, CStringArray& names) {
  names.clear();
  char16_t name[kRegMaxKeyNameChars + 1];
  for (DWORD i = 0;; ++i) {
    DWORD cch = kRegMaxKeyNameChars + 1;
    LONG r = RegEnumKeyExW(hKey, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (r != ERROR_SUCCESS) return r;
    names.push_back(CString(name, static_cast<int>(cch)));
  }
}

CString TypeName(DWORD dwType) {
  for (const TypeEntry& t : kTypes) {
    if (t.type == dwType) return t.name;
  }
  return FormatText(u"0x%x", dwType);
}

bool ParseTypeName(const std::string& strName, DWORD& dwType) {
  CString n = FromUtf8(strName);
  for (const TypeEntry& t : kTypes) {
    if (n.CompareNoCase(t.name) == 0) {
      dwType = t.type;
      return true;
    }
  }
  return false;
}

CString FormatData(DWORD dwType, const std::vector<BYTE>& data, const CString& strSeparator) {
  auto number = [&](bool bigEndian, size_t n) {
    unsigned long long v = 0;
    for (size_t i = 0; i < n && i < data.size(); ++i) {
      size_t at = bigEndian ? i : n - 1 - i;
      v = (v << 8) | (at < data.size() ? data[at] : 0);
    }
    return FormatText(u"0x%I64x", v);
  };
  switch (dwType) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::u16string s = Utf16Of(data);
      size_t z = s.find(u'\0');
      return CString(z == std::u16string::npos ? s : s.substr(0, z));
    }
    case REG_MULTI_SZ: {
      std::u16string s = Utf16Of(data);
      while (!s.empty() && s.back() == 0) s.pop_back();
      CString out;
      for (char16_t c : s) {
        if (c == 0) out += strSeparator;
        else out += c;
      }
      return out;
    }
    case REG_DWORD:
      if (data.size() == 4) return number(false, 4);
      break;
    case REG_DWORD_BIG_ENDIAN:
      if (data.size() == 4) return number(true, 4);
      break;
    case REG_QWORD:
      if (data.size() == 8) return number(false, 8);
      break;
    default:
      break;
  }
  CString out;
  for (BYTE b : data) out.AppendFormat(u"%02X", b);
  return out;
}

}  // namespace reg

int RunReg(const AdminArgs& args) {
  if (args.empty() || reg::IsOption(args[0], "?") || reg::IsOption(args[0], "h") || args[0] == "--help") {
    std::fputs(reg::kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? reg::kExitFailed : reg::kExitOk;
  }
  AdminArgs rest(args.begin() + 1, args.end());
  const std::string& op = args[0];
  if (reg::IsWord(op, "query")) return reg::RunQuery(rest);
  if (reg::IsWord(op, "add")) return reg::RunAdd(rest);
  if (reg::IsWord(op, "delete")) return reg::RunDelete(rest);
  if (reg::IsWord(op, "export")) return reg::RunExport(rest);
  if (reg::IsWord(op, "import")) return reg::RunImport(rest);
  reg::Err(FormatText(u"ERROR: Invalid argument/option - '%s'.", FromUtf8(op)));
  reg::Err(u"Type \"REG /?\" for usage.");
  return reg::kExitFailed;
}
