#include "platform/RegistryFile.h"

#include <algorithm>

#include "platform/Text.h"

std::u16string RegFoldName(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) c = FoldCase(c);
  return out;
}

bool IsStorableRegName(std::u16string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    if (c < 0x20 || c == 0x7F) return false;
    if (c >= 0xD800 && c < 0xDC00) {
      if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] >= 0xE000) return false;
      ++i;
    } else if (c >= 0xDC00 && c < 0xE000) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- the tree

namespace {

template <typename Vec>
auto LowerBound(Vec& v, std::u16string_view folded) {
  return std::lower_bound(v.begin(), v.end(), folded,
                          [](const CRegNode& n, std::u16string_view f) { return std::u16string_view(n.folded).compare(f) < 0; });
}

}  // namespace

const CRegNode* CRegNode::FindSubkey(std::u16string_view foldedName) const {
  auto it = LowerBound(subkeys, foldedName);
  return it != subkeys.end() && it->folded == foldedName ? &*it : nullptr;
}

CRegNode* CRegNode::FindSubkey(std::u16string_view foldedName) {
  auto it = LowerBound(subkeys, foldedName);
  return it != subkeys.end() && it->folded == foldedName ? &*it : nullptr;
}

CRegNode& CRegNode::GetOrAddSubkey(const CString& strKeyName, bool* pbCreated) {
  std::u16string f = RegFoldName(strKeyName.Str());
  auto it = LowerBound(subkeys, f);
  if (it != subkeys.end() && it->folded == f) {
    if (pbCreated) *pbCreated = false;
    return *it;
  }
  CRegNode n;
  n.strName = strKeyName;
  n.folded = std::move(f);
  if (pbCreated) *pbCreated = true;
  return *subkeys.insert(it, std::move(n));
}

bool CRegNode::RemoveSubkey(std::u16string_view foldedName) {
  auto it = LowerBound(subkeys, foldedName);
  if (it == subkeys.end() || it->folded != foldedName) return false;
  subkeys.erase(it);
  return true;
}

const CRegValue* CRegNode::FindValue(std::u16string_view foldedName) const {
  for (const CRegValue& v : values) {
    if (v.folded == foldedName) return &v;
  }
  return nullptr;
}

bool CRegNode::SetValue(const CString& strValueName, DWORD dwType, std::vector<BYTE> data) {
  std::u16string f = RegFoldName(strValueName.Str());
  for (CRegValue& v : values) {
    if (v.folded == f) {
      if (v.dwType == dwType && v.data == data) return false;
      // Windows keeps the name as first written; so do we.
      v.dwType = dwType;
      v.data = std::move(data);
      return true;
    }
  }
  CRegValue v;
  v.strName = strValueName;
  v.folded = std::move(f);
  v.dwType = dwType;
  v.data = std::move(data);
  values.push_back(std::move(v));
  return true;
}

bool CRegNode::RemoveValue(std::u16string_view foldedName) {
  auto it = std::find_if(values.begin(), values.end(), [&](const CRegValue& v) { return v.folded == foldedName; });
  if (it == values.end()) return false;
  values.erase(it);
  return true;
}

CRegTree::CRegTree() {
  root.strName = kRegRootName;
  root.folded = RegFoldName(kRegRootName);
  root.GetOrAddSubkey(u"SOFTWARE");
}

const CRegNode* CRegTree::Find(const std::vector<std::u16string>& foldedPath) const {
  const CRegNode* n = &root;
  for (const std::u16string& c : foldedPath) {
    n = n->FindSubkey(c);
    if (!n) return nullptr;
  }
  return n;
}

CRegNode* CRegTree::Find(const std::vector<std::u16string>& foldedPath) {
  CRegNode* n = &root;
  for (const std::u16string& c : foldedPath) {
    n = n->FindSubkey(c);
    if (!n) return nullptr;
  }
  return n;
}

// ---------------------------------------------------------------- parsing

namespace {

constexpr std::u16string_view kHeader5 = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kHeader4 = u"REGEDIT4";

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view TrimBlanks(std::u16string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == u'\r')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == u'\r')) s.remove_suffix(1);
  return s;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (FoldCase(s[i]) != FoldCase(prefix[i])) return false;
  }
  return true;
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Decodes the file's bytes to UTF-16 by its byte-order mark, or by its header
// when it has none (REGEDIT4 files are ANSI, the others UTF-8).
std::u16string DecodeText(std::string_view b, bool& bAnsi) {
  bAnsi = false;
  auto u16 = [&](bool bigEndian) {
    std::u16string out;
    out.reserve(b.size() / 2);
    for (size_t i = 2; i + 1 < b.size(); i += 2) {
      unsigned lo = static_cast<unsigned char>(b[i + (bigEndian ? 1 : 0)]);
      unsigned hi = static_cast<unsigned char>(b[i + (bigEndian ? 0 : 1)]);
      out.push_back(static_cast<char16_t>(lo | (hi << 8)));
    }
    // An odd byte at the end cannot be a character: keep it visible as one
    // that no line of the format may hold.
    if (b.size() % 2 == 1) out.push_back(0xFFFD);
    return out;
  };
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE) return u16(false);
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFE && static_cast<unsigned char>(b[1]) == 0xFF) return u16(true);
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") return Utf8ToWide(b.substr(3));
  if (b.substr(0, 8) == "REGEDIT4") {
    bAnsi = true;
    return AnsiToWide(b);
  }
  return Utf8ToWide(b);
}

class CParser {
 public:
  CParser(std::u16string_view text, bool bAnsi, CRegTree& tree, CRegParseError& error,
          std::vector<std::vector<CString>>* pKeys)
      : m_text(text), m_bAnsi(bAnsi), m_tree(tree), m_error(error), m_pKeys(pKeys) {}

  bool Run() {
    std::u16string_view line;
    bool haveHeader = false;
    while (NextLine(line)) {
      std::u16string_view t = TrimBlanks(line);
      if (!haveHeader) {
        if (t.empty()) continue;
        if (t == kHeader5 || t == kHeader4) {
          haveHeader = true;
          continue;
        }
        return Fail(u"the file does not begin with \"Windows Registry Editor Version 5.00\"");
      }
      if (t.empty() || t.front() == u';') continue;
      if (t.front() == u'[') {
        if (!Section(t)) return false;
      } else if (t.front() == u'"' || t.front() == u'@') {
        if (!ValueLine(t)) return false;
      } else {
        return Fail(u"the line is neither a [key] nor a \"value\"=data line");
      }
    }
    if (!haveHeader) {
      m_nLine = 1;  // a file of blank lines, or none at all
      return Fail(u"the file does not begin with \"Windows Registry Editor Version 5.00\"");
    }
    m_tree.root.GetOrAddSubkey(u"SOFTWARE");
    return true;
  }

 private:
  bool NextLine(std::u16string_view& line) {
    if (m_pos >= m_text.size()) return false;
    size_t nl = m_text.find(u'\n', m_pos);
    if (nl == std::u16string_view::npos) nl = m_text.size();
    line = m_text.substr(m_pos, nl - m_pos);
    m_pos = nl + 1;
    ++m_nLine;
    return true;
  }

  bool Fail(const char16_t* reason) { return Fail(CString(reason)); }
  // A value continued over several lines is reported at its first line.
  bool FailAt(int nLine, const char16_t* reason) {
    m_nLine = nLine;
    return Fail(reason);
  }
  bool Fail(const CString& reason) {
    m_error.nLine = m_nLine;
    m_error.strReason = reason;
    return false;
  }

  bool Section(std::u16string_view t) {
    if (t.back() != u']') return Fail(u"the key line does not end in \"]\"");
    std::u16string_view inner = t.substr(1, t.size() - 2);
    bool bDelete = !inner.empty() && inner.front() == u'-';
    if (bDelete) inner.remove_prefix(1);
    std::vector<std::u16string_view> parts;
    size_t start = 0;
    for (;;) {
      size_t bs = inner.find(u'\\', start);
      parts.push_back(inner.substr(start, bs == std::u16string_view::npos ? std::u16string_view::npos : bs - start));
      if (bs == std::u16string_view::npos) break;
      start = bs + 1;
    }
    if (RegFoldName(parts[0]) != RegFoldName(kRegRootName)) {
      return Fail(u"the key does not lie below HKEY_LOCAL_MACHINE, the only root this file keeps");
    }
    for (size_t i = 1; i < parts.size(); ++i) {
      if (parts[i].empty()) return Fail(u"the key name has an empty part (two backslashes, or one at the end)");
      if (parts[i].size() > kRegMaxKeyNameChars) return Fail(u"a part of the key name is longer than 255 characters");
    }
    if (bDelete && parts.size() < 2) return Fail(u"HKEY_LOCAL_MACHINE itself cannot be deleted");
    if (m_pKeys) {
      std::vector<CString> key;
      for (size_t i = 1; i < parts.size(); ++i) key.emplace_back(parts[i]);
      m_pKeys->push_back(std::move(key));
    }
    if (bDelete) {
      m_current = nullptr;
      CRegNode* parent = &m_tree.root;
      for (size_t i = 1; parent && i + 1 < parts.size(); ++i) parent = parent->FindSubkey(RegFoldName(parts[i]));
      if (parent) parent->RemoveSubkey(RegFoldName(parts.back()));
      return true;
    }
    CRegNode* n = &m_tree.root;
    for (size_t i = 1; i < parts.size(); ++i) n = &n->GetOrAddSubkey(CString(parts[i]));
    m_current = n;
    m_bHaveSection = true;
    return true;
  }

  // A quoted text starting at s[pos] == '"'; pos ends after the closing quote.
  // The format escapes only the backslash and the quote; any other backslash
  // stands for itself, as the registry editor reads it.
  bool Quoted(std::u16string_view s, size_t& pos, std::u16string& out) {
    ++pos;
    while (pos < s.size()) {
      char16_t c = s[pos++];
      if (c == u'"') return true;
      if (c == u'\\' && pos < s.size() && (s[pos] == u'\\' || s[pos] == u'"')) c = s[pos++];
      out.push_back(c);
    }
    return false;
  }

  bool ValueLine(std::u16string_view t) {
    if (!m_bHaveSection) return Fail(u"a value line comes before the first [key] line");
    std::u16string name;
    size_t pos = 0;
    if (t.front() == u'@') {
      pos = 1;
    } else if (!Quoted(t, pos, name)) {
      return Fail(u"the value name has no closing quote");
    }
    if (name.size() > kRegMaxValueNameChars) return Fail(u"the value name is longer than 16,383 characters");
    while (pos < t.size() && IsBlank(t[pos])) ++pos;
    if (pos >= t.size() || t[pos] != u'=') return Fail(u"the value name is not followed by \"=\"");
    ++pos;
    while (pos < t.size() && IsBlank(t[pos])) ++pos;
    std::u16string_view d = t.substr(pos);

    DWORD type = REG_SZ;
    std::vector<BYTE> data;
    bool bDelete = false;
    if (!d.empty() && d.front() == u'"') {
      std::u16string text;
      size_t p = 0;
      if (!Quoted(d, p, text)) return Fail(u"the text value has no closing quote");
      if (!TrimBlanks(d.substr(p)).empty()) return Fail(u"something follows the closing quote of the text value");
      AppendUtf16(text, data);
      data.push_back(0);
      data.push_back(0);
    } else if (d == u"-") {
      bDelete = true;
    } else if (StartsWithNoCase(d, u"dword:")) {
      std::u16string_view h = d.substr(6);
      if (h.empty() || h.size() > 8) return Fail(u"a dword value needs 1 to 8 hexadecimal digits");
      DWORD v = 0;
      for (char16_t c : h) {
        int x = HexDigit(c);
        if (x < 0) return Fail(u"a dword value needs 1 to 8 hexadecimal digits");
        v = (v << 4) | static_cast<DWORD>(x);
      }
      type = REG_DWORD;
      for (int i = 0; i < 4; ++i) data.push_back(static_cast<BYTE>(v >> (8 * i)));
    } else if (StartsWithNoCase(d, u"hex")) {
      if (!HexValue(d.substr(3), type, data)) return false;
    } else {
      return Fail(u"the value data is neither \"text\", dword:, hex: nor -");
    }
    if (!m_current) return true;  // values of a deleted key are ignored
    CString strName(name);
    if (bDelete) m_current->RemoveValue(RegFoldName(name));
    else m_current->SetValue(strName, type, std::move(data));
    return true;
  }

  static void AppendUtf16(std::u16string_view s, std::vector<BYTE>& out) {
    for (char16_t c : s) {
      out.push_back(static_cast<BYTE>(c & 0xFF));
      out.push_back(static_cast<BYTE>(c >> 8));
    }
  }

  // After "hex": an optional "(type)", ":", then bytes separated by commas;
  // a backslash at the end of a line continues the list on the next line.
  bool HexValue(std::u16string_view d, DWORD& type, std::vector<BYTE>& data) {
    type = REG_BINARY;
    if (!d.empty() && d.front() == u'(') {
      size_t close = d.find(u')');
      if (close == std::u16string_view::npos || close == 1 || close > 9) return Fail(u"hex( needs a type of 1 to 8 hexadecimal digits and \")\"");
      DWORD v = 0;
      for (char16_t c : d.substr(1, close - 1)) {
        int x = HexDigit(c);
        if (x < 0) return Fail(u"hex( needs a type of 1 to 8 hexadecimal digits and \")\"");
        v = (v << 4) | static_cast<DWORD>(x);
      }
      type = v;
      d.remove_prefix(close + 1);
    }
    if (d.empty() || d.front() != u':') return Fail(u"\"hex\" is not followed by \":\"");
    d.remove_prefix(1);
    std::u16string list;
    std::u16string_view cur = TrimBlanks(d);
    int startLine = m_nLine;
    for (;;) {
      if (!cur.empty() && cur.back() == u'\\') {
        list.append(cur.substr(0, cur.size() - 1));
        std::u16string_view next;
        if (!NextLine(next)) {
          m_nLine = startLine;
          return Fail(u"the hex list continues past the end of the file");
        }
        cur = TrimBlanks(next);
        continue;
      }
      list.append(cur);
      break;
    }
    size_t p = 0;
    while (p < list.size()) {
      size_t comma = list.find(u',', p);
      std::u16string_view tok = TrimBlanks(std::u16string_view(list).substr(p, comma == std::u16string::npos ? std::u16string::npos : comma - p));
      bool last = comma == std::u16string::npos;
      if (tok.empty()) {
        if (last) break;  // a trailing comma
        return FailAt(startLine, u"the hex list has an empty entry");
      }
      if (tok.size() > 2) return FailAt(startLine, u"a hex list entry has more than two digits");
      int v = 0;
      for (char16_t c : tok) {
        int x = HexDigit(c);
        if (x < 0) return FailAt(startLine, u"a hex list entry is not hexadecimal");
        v = v * 16 + x;
      }
      data.push_back(static_cast<BYTE>(v));
      if (last) break;
      p = comma + 1;
    }
    // REGEDIT4 files hold the strings of expandable and multi-string values
    // as ANSI bytes; in memory they are UTF-16 like every other text.
    if (m_bAnsi && (type == REG_EXPAND_SZ || type == REG_MULTI_SZ || type == REG_SZ)) {
      std::u16string w = AnsiToWide(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
      data.clear();
      AppendUtf16(w, data);
    }
    return true;
  }

  std::u16string_view m_text;
  bool m_bAnsi;
  CRegTree& m_tree;
  CRegParseError& m_error;
  size_t m_pos = 0;
  int m_nLine = 0;
  CRegNode* m_current = nullptr;
  bool m_bHaveSection = false;
  std::vector<std::vector<CString>>* m_pKeys;
};

}  // namespace

bool ParseRegistryText(std::string_view bytes, CRegTree& tree, CRegParseError& error,
                       std::vector<std::vector<CString>>* pKeys) {
  bool bAnsi = false;
  std::u16string text = DecodeText(bytes, bAnsi);
  return CParser(text, bAnsi, tree, error, pKeys).Run();
}

// ---------------------------------------------------------------- writing

namespace {

// The text is built as UTF-16 with LF line ends, and encoded at the end, so
// that both encodings hold the same lines and line widths count characters
// as the registry editor counts them.
void AppendEscaped(std::u16string& out, std::u16string_view s) {
  out.push_back(u'"');
  for (char16_t c : s) {
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
  out.push_back(u'"');
}

// A REG_SZ can be written as "text" when it is exactly a text and its
// terminating zero, with no line break inside; anything else is written as
// hex(1) so that the bytes come back exactly as they were.
bool WritableAsText(const std::vector<BYTE>& d, std::u16string& text) {
  if (d.size() < 2 || d.size() % 2 != 0) return false;
  size_t n = d.size() / 2 - 1;
  if (d[2 * n] != 0 || d[2 * n + 1] != 0) return false;
  text.clear();
  for (size_t i = 0; i < n; ++i) {
    char16_t c = static_cast<char16_t>(d[2 * i] | (d[2 * i + 1] << 8));
    if (c == 0 || c == u'\r' || c == u'\n') return false;
    text.push_back(c);
  }
  // Halves of surrogate pairs that stand alone would not survive UTF-8.
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] >= 0xE000) return false;
      ++i;
    } else if (c >= 0xDC00 && c < 0xE000) {
      return false;
    }
  }
  return true;
}

constexpr char16_t kHexDigits[] = u"0123456789abcdef";

// The registry editor ends a hex line after the "xx," that brings it to 77
// characters or more, with "\" (so no line is longer than 80), and starts
// each continuation line with two blanks. The first line counts its
// "name"=hex(t): part.
constexpr size_t kHexLineBreak = 77;

void AppendValue(std::u16string& out, const CRegValue& v) {
  size_t lineStart = out.size();
  if (v.strName.IsEmpty()) out.push_back(u'@');
  else AppendEscaped(out, v.strName.Str());
  out.push_back(u'=');
  std::u16string text;
  if (v.dwType == REG_SZ && WritableAsText(v.data, text)) {
    AppendEscaped(out, text);
    out.push_back(u'\n');
    return;
  }
  if (v.dwType == REG_DWORD && v.data.size() == 4) {
    DWORD x = static_cast<DWORD>(v.data[0]) | (static_cast<DWORD>(v.data[1]) << 8) |
              (static_cast<DWORD>(v.data[2]) << 16) | (static_cast<DWORD>(v.data[3]) << 24);
    out += u"dword:";
    for (int i = 0; i < 8; ++i) out.push_back(kHexDigits[(x >> (28 - 4 * i)) & 0xF]);
    out.push_back(u'\n');
    return;
  }
  if (v.dwType == REG_BINARY) {
    out += u"hex:";
  } else {
    out += u"hex(";
    bool started = false;
    for (int i = 7; i >= 0; --i) {
      unsigned nib = (v.dwType >> (4 * i)) & 0xF;
      if (nib || started || i == 0) {
        out.push_back(kHexDigits[nib]);
        started = true;
      }
    }
    out += u"):";
  }
  for (size_t i = 0; i < v.data.size(); ++i) {
    out.push_back(kHexDigits[v.data[i] >> 4]);
    out.push_back(kHexDigits[v.data[i] & 0xF]);
    if (i + 1 < v.data.size()) {
      out.push_back(u',');
      if (out.size() - lineStart >= kHexLineBreak) {
        out += u"\\\n  ";
        lineStart = out.size() - 2;
      }
    }
  }
  out.push_back(u'\n');
}

void AppendNode(std::u16string& out, const CRegNode& n, const std::u16string& path, bool bRoot) {
  if (!bRoot || !n.values.empty()) {
    out.push_back(u'[');
    out += path;
    out += u"]\n";
    for (const CRegValue& v : n.values) AppendValue(out, v);
    out.push_back(u'\n');
  }
  for (const CRegNode& s : n.subkeys) AppendNode(out, s, path + u"\\" + s.strName.Str(), false);
}

constexpr std::u16string_view kHeaderLines = u"Windows Registry Editor Version 5.00\n\n";

std::string Encode(std::u16string_view text, RegTextEncoding encoding) {
  if (encoding == RegTextEncoding::kUtf8) return WideToUtf8(text);
  std::string out;
  out.reserve(2 + 2 * text.size() + text.size() / 16);
  out += "\xFF\xFE";
  auto put = [&out](char16_t c) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  };
  for (char16_t c : text) {
    if (c == u'\n') put(u'\r');
    put(c);
  }
  return out;
}

}  // namespace

std::string FormatRegistryValue(const CRegValue& value) {
  std::u16string out;
  AppendValue(out, value);
  out.pop_back();
  return WideToUtf8(out);
}

std::string FormatRegistryText(const CRegNode& node, const CString& strKeyPath, RegTextEncoding encoding,
                               bool bWithHeader) {
  std::u16string out;
  if (bWithHeader) out = kHeaderLines;
  AppendNode(out, node, strKeyPath.Str(), false);
  return Encode(out, encoding);
}

std::string FormatRegistryTree(const CRegTree& tree, RegTextEncoding encoding) {
  std::u16string out(kHeaderLines);
  AppendNode(out, tree.root, kRegRootName, true);
  return Encode(out, encoding);
}
