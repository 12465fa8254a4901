// reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
#include <cstdio>

#include "tools/admin/Reg.h"

namespace reg {

namespace {

const char* const kAddUsage =
    "REG ADD KeyName [/v ValueName | /ve] [/t Type] [/s Separator] [/d Data] [/f]\n"
    "\n"
    "  KeyName  HKLM\\SubKey or HKEY_LOCAL_MACHINE\\SubKey\n"
    "  /v       The value name, under the selected Key, to add.\n"
    "  /ve      adds an empty value name (Default) for the key.\n"
    "  /t       RegKey data types\n"
    "           [ REG_SZ    | REG_MULTI_SZ | REG_EXPAND_SZ |\n"
    "             REG_DWORD | REG_QWORD    | REG_BINARY    | REG_NONE ]\n"
    "           If omitted, REG_SZ is assumed.\n"
    "  /s       Specify one character that you use as the separator in your data\n"
    "           string for REG_MULTI_SZ. If omitted, use \"\\0\" as the separator.\n"
    "  /d       The data to assign to the registry ValueName being added.\n"
    "  /f       Force overwriting the existing registry entry without prompt.\n"
    "\n"
    "Examples:\n"
    "\n"
    "  REG ADD \"HKLM\\SOFTWARE\\Tarvox AG\\KORCredFlow\\Controller\\Settings\" /v \"Settings m_bValidation\" /t REG_DWORD /d 1 /f\n"
    "  REG ADD \"HKLM\\SOFTWARE\\Tarvox AG\\KORCredFlow\\Controller\\Settings\" /v \"Settings LogfileFolder\" /d /var/log/credflow\n";

void PutUtf16(std::u16string_view s, std::vector<BYTE>& out) {
  for (char16_t c : s) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
}

// Decimal, or hexadecimal after "0x"; nothing at all is 0.
bool ParseNumber(const CString& s, unsigned long long max, unsigned long long& v) {
  v = 0;
  if (s.IsEmpty()) return true;
  bool hex = s.GetLength() > 2 && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X');
  int i = hex ? 2 : 0;
  unsigned base = hex ? 16 : 10;
  for (; i < s.GetLength(); ++i) {
    char16_t c = s[i];
    unsigned d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (hex && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (hex && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else return false;
    if (v > (max - d) / base) return false;
    v = v * base + d;
  }
  return true;
}

bool ParseHex(CString s, std::vector<BYTE>& out) {
  if (s.GetLength() % 2) s = u"0" + s;
  for (int i = 0; i < s.GetLength(); i += 2) {
    int b = 0;
    for (int k = 0; k < 2; ++k) {
      char16_t c = s[i + k];
      int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
      if (d < 0) return false;
      b = b * 16 + d;
    }
    out.push_back(static_cast<BYTE>(b));
  }
  return true;
}

// The bytes Windows stores for the data of a type; false with the message
// reg.exe gives when the data do not fit the type.
bool MakeData(DWORD dwType, const CString& d, const CString& sep, std::vector<BYTE>& out) {
  unsigned long long v = 0;
  switch (dwType) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      PutUtf16(d.Str(), out);
      PutUtf16(std::u16string_view(u"\0", 1), out);
      return true;
    case REG_MULTI_SZ: {
      std::u16string s = d.Str();
      size_t start = 0;
      while (!s.empty()) {
        size_t at = s.find(sep.Str(), start);
        PutUtf16(std::u16string_view(s).substr(start, at == std::u16string::npos ? std::u16string::npos : at - start), out);
        PutUtf16(std::u16string_view(u"\0", 1), out);
        if (at == std::u16string::npos) break;
        start = at + sep.Str().size();
      }
      PutUtf16(std::u16string_view(u"\0", 1), out);
      return true;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
      if (!ParseNumber(d, 0xFFFFFFFFull, v)) {
        Err(u"ERROR: Invalid syntax. Specify valid numeric value for '/d'.");
        return false;
      }
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * (dwType == REG_DWORD ? i : 3 - i))));
      return true;
    case REG_QWORD:
      if (!ParseNumber(d, ~0ull, v)) {
        Err(u"ERROR: Invalid syntax. Specify valid numeric value for '/d'.");
        return false;
      }
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
      return true;
    default:
      if (!ParseHex(d, out)) {
        Err(u"ERROR: Invalid syntax. Specify valid hexadecimal value for '/d'.");
        return false;
      }
      return true;
  }
}

}  // namespace

int RunAdd(const AdminArgs& args) {
  std::string keyArg;
  CString name, data, sep = u"\\0";
  DWORD type = REG_SZ;
  bool haveKey = false, haveV = false, haveVe = false, haveT = false, haveS = false, haveD = false, force = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool more = i + 1 < args.size();
    if (IsOption(a, "?")) {
      std::fputs(kAddUsage, stdout);
      return kExitOk;
    }
    if (IsOption(a, "v")) {
      if (haveV || haveVe || !more) return SyntaxError("ADD");
      haveV = true;
      name = FromUtf8(args[++i]);
    } else if (IsOption(a, "ve")) {
      if (haveV || haveVe) return SyntaxError("ADD");
      haveVe = true;
    } else if (IsOption(a, "t")) {
      if (haveT || !more || !ParseTypeName(args[i + 1], type)) return SyntaxError("ADD");
      haveT = true;
      ++i;
    } else if (IsOption(a, "s")) {
      if (haveS || !more || FromUtf8(args[i + 1]).GetLength() != 1) return SyntaxError("ADD");
      haveS = true;
      sep = FromUtf8(args[++i]);
    } else if (IsOption(a, "d")) {
      // The data is the next argument whatever it looks like: /var/log is data.
      if (haveD || !more) return SyntaxError("ADD");
      haveD = true;
      data = FromUtf8(args[++i]);
    } else if (IsOption(a, "f")) {
      force = true;
    } else if (!TakeKeyOrView(a, haveKey, keyArg)) {
      return SyntaxError("ADD");
    }
  }
  if (!haveKey || (haveS && type != REG_MULTI_SZ) || ((haveT || haveD || haveS) && !haveV && !haveVe)) {
    return SyntaxError("ADD");
  }
  CKeyName key;
  if (!ParseKeyName(keyArg, key)) return InvalidKeyName("ADD");

  std::vector<BYTE> bytes;
  if ((haveV || haveVe) && !MakeData(type, data, sep, bytes)) return kExitFailed;

  CRegHandle h;
  LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.strSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, h.Receive(), nullptr);
  if (r != ERROR_SUCCESS) return Failed(r);
  if (!haveV && !haveVe) return Completed();

  if (!force && RegQueryValueExW(h.Get(), name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
    CString shown = name.IsEmpty() ? CString(u"(Default)") : name;
    if (!Confirm(FormatText(u"Value %s exists, overwrite(Yes/No)?", shown))) return Cancelled();
  }
  r = RegSetValueExW(h.Get(), name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
  if (r != ERROR_SUCCESS) return Failed(r);
  return Completed();
}

}  // namespace reg
