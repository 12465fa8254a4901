#include "tools/samba/SambaLdif.h"

#include <string>

#include "platform/Text.h"

namespace {

// A std::string that is wiped before its storage is given up: the lines and
// values here may hold the password.
struct CWipedText {
  std::string s;
  CWipedText() = default;
  CWipedText(const CWipedText&) = delete;
  CWipedText& operator=(const CWipedText&) = delete;
  ~CWipedText() { Wipe(); }
  void Wipe() {
    SecureZero(s.data(), s.capacity());
    s.clear();
  }
};

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; blanks are not allowed inside.
bool DecodeBase64(std::string_view in, std::string& out) {
  out.clear();
  if (in.size() % 4 != 0) return false;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int d[4];
    int nPad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        d[k] = 0;
        ++nPad;
      } else if (nPad > 0 || (d[k] = Base64Digit(c)) < 0) {
        return false;
      }
    }
    const unsigned v = (unsigned(d[0]) << 18) | (unsigned(d[1]) << 12) | (unsigned(d[2]) << 6) | unsigned(d[3]);
    out.push_back(static_cast<char>(v >> 16));
    if (nPad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (nPad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return true;
}

bool EqualsNoCase(std::string_view a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return i == a.size() && !b[i];
}

// Applies one attribute; an error text, or empty.
CString ApplyAttribute(std::string_view name, std::string_view value, CSyncedAccount& account) {
  auto single = [&](CString& strTarget, const char16_t* pszName) -> CString {
    if (!strTarget.IsEmpty()) return FormatText(u"%s is given twice", pszName);
    strTarget = FromUtf8(value);
    return CString();
  };
  if (EqualsNoCase(name, "sAMAccountName")) return single(account.strAccount, u"sAMAccountName");
  if (EqualsNoCase(name, "userPrincipalName")) return single(account.strPrincipal, u"userPrincipalName");
  if (EqualsNoCase(name, "objectGUID")) return single(account.strGuid, u"objectGUID");
  if (EqualsNoCase(name, "memberOf")) {
    account.astrGroups.push_back(GroupNameFromDn(FromUtf8(value)));
    return CString();
  }
  if (EqualsNoCase(name, "pwdLastSet")) {
    if (account.bPwdLastSet) return u"pwdLastSet is given twice";
    // A signed 64-bit number in the directory; "never" is its largest value.
    if (!ParseDecimal(value, 0x7FFFFFFFFFFFFFFFull, account.nPwdLastSet)) return u"pwdLastSet is not a number";
    account.bPwdLastSet = true;
    return CString();
  }
  if (EqualsNoCase(name, "userAccountControl")) {
    std::uint64_t v = 0;
    if (!ParseDecimal(value, 0xFFFFFFFFull, v)) return u"userAccountControl is not a number";
    account.dwAccountControl = static_cast<DWORD>(v);
    return CString();
  }
  if (EqualsNoCase(name, "virtualClearTextUTF8")) {
    if (account.bPassword) return u"virtualClearTextUTF8 is given twice";
    account.strPassword.Wipe();
    account.strPassword = FromUtf8(value);
    account.bPassword = true;
    return CString();
  }
  return CString();
}

// One unfolded line "name: value" or "name:: base64".
CString ApplyLine(const std::string& line, CSyncedAccount& account) {
  const size_t nColon = line.find(':');
  if (nColon == std::string::npos || nColon == 0) return u"a line is not \"name: value\"";
  const std::string_view name(line.data(), nColon);
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ';'))
      return u"an attribute name holds other characters than letters, digits and hyphens";
  }
  size_t at = nColon + 1;
  const bool bBase64 = at < line.size() && line[at] == ':';
  if (bBase64) ++at;
  if (at < line.size() && line[at] == '<') return u"a value given by reference is not read";
  while (at < line.size() && line[at] == ' ') ++at;
  std::string_view value(line.data() + at, line.size() - at);
  if (!bBase64) return ApplyAttribute(name, value, account);
  CWipedText decoded;
  if (!DecodeBase64(value, decoded.s)) return FormatText(u"the base64 value of %s does not decode", FromUtf8(name));
  return ApplyAttribute(name, decoded.s, account);
}

}  // namespace

bool ParseDecimal(std::string_view s, std::uint64_t nMax, std::uint64_t& v) {
  if (s.empty() || s.size() > 20) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (nMax - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

CString GroupNameFromDn(const CString& strDn) {
  const std::u16string& dn = strDn.Str();
  const size_t nEquals = dn.find(u'=');
  if (nEquals == std::u16string::npos) return CString();
  std::u16string name;
  auto hex = [](char16_t c) -> int {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  };
  std::string utf8;  // bytes of "\XX" escapes, which may form one character together
  auto flush = [&]() {
    if (!utf8.empty()) name += Utf8ToWide(utf8);
    utf8.clear();
  };
  for (size_t i = nEquals + 1; i < dn.size(); ++i) {
    const char16_t c = dn[i];
    if (c == u',' || c == u'+') break;
    if (c == u'\\' && i + 1 < dn.size()) {
      if (i + 2 < dn.size() && hex(dn[i + 1]) >= 0 && hex(dn[i + 2]) >= 0) {
        utf8.push_back(static_cast<char>(hex(dn[i + 1]) * 16 + hex(dn[i + 2])));
        i += 2;
        continue;
      }
      flush();
      name += dn[++i];
      continue;
    }
    flush();
    name += c;
  }
  flush();
  return CString(name);
}

BOOL ParseSyncedAccount(std::string_view ldif, CSyncedAccount& account, CString& strError) {
  CWipedText line;
  bool bHaveLine = false;
  auto finish = [&]() -> bool {
    if (!bHaveLine) return true;
    bHaveLine = false;
    strError = ApplyLine(line.s, account);
    line.Wipe();
    return strError.IsEmpty();
  };
  size_t pos = 0;
  while (pos < ldif.size()) {
    size_t end = ldif.find('\n', pos);
    if (end == std::string_view::npos) end = ldif.size();
    std::string_view raw = ldif.substr(pos, end - pos);
    pos = end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (!raw.empty() && raw.front() == ' ') {
      if (!bHaveLine) {
        strError = u"a continued line follows no line";
        return FALSE;
      }
      line.s.append(raw.substr(1));
      continue;
    }
    if (!finish()) return FALSE;
    if (raw.empty() || raw.front() == '#') continue;
    line.s.assign(raw);
    bHaveLine = true;
  }
  if (!finish()) return FALSE;
  if (account.strAccount.IsEmpty()) {
    strError = u"the object has no sAMAccountName";
    return FALSE;
  }
  if (account.strGuid.IsEmpty()) {
    strError = u"the object has no objectGUID";
    return FALSE;
  }
  // It names the account in the hook's state file: hexadecimal digits and
  // hyphens only.
  if (account.strGuid.GetLength() > 36 || account.strGuid.Str().find_first_not_of(u"0123456789abcdefABCDEF-") !=
                                              std::u16string::npos) {
    strError = u"the objectGUID is not a GUID";
    return FALSE;
  }
  return TRUE;
}
