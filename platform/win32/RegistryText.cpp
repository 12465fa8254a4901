// Export and import of the registry editor's text format on the system's
// registry, through the registry calls of platform/Registry.h.
//
// An export reads the key and everything below it and writes it as the
// Linux side writes its file (platform/RegistryFile.h).
//
// An import is all or nothing. The text is parsed first; a text that cannot
// be parsed changes nothing. Then the keys the text names are read as they
// are now, each from the highest of its folders that does not exist yet,
// the text is applied to that copy as the Linux side applies it to its
// file, and the difference between the two is written to the registry step
// by step. When a step fails, the steps done are undone in reverse order,
// so that the registry is left as it was, and the step's error is returned.
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Registry.h"
#include "platform/RegistryFile.h"

namespace {

constexpr int kMaxDepth = 512;

CString JoinKey(const std::vector<CString>& parts, size_t n) {
  CString s;
  for (size_t i = 0; i < n && i < parts.size(); ++i) {
    if (i) s += u'\\';
    s += parts[i];
  }
  return s;
}

LONG ReadNode(HKEY hKey, CRegNode& node, int nDepth) {
  if (nDepth > kMaxDepth) return ERROR_INVALID_DATA;
  // Values, in the key's order. The data buffer grows when a value is
  // larger than it (values may change while they are read).
  std::vector<char16_t> name(kRegMaxValueNameChars + 1);
  std::vector<BYTE> data(4096);
  for (DWORD i = 0;; ++i) {
    DWORD cchName = static_cast<DWORD>(name.size());
    DWORD dwType = 0;
    DWORD cbData = static_cast<DWORD>(data.size());
    LONG r = RegEnumValueW(hKey, i, name.data(), &cchName, nullptr, &dwType, data.data(), &cbData);
    if (r == ERROR_MORE_DATA && cbData > data.size()) {
      data.resize(cbData);
      --i;
      continue;
    }
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) return r;
    node.SetValue(CString(name.data(), static_cast<int>(cchName)), dwType,
                  std::vector<BYTE>(data.begin(), data.begin() + cbData));
  }
  // Subkeys, read after their names are known.
  CStringArray astrSubkeys;
  for (DWORD i = 0;; ++i) {
    char16_t szName[kRegMaxKeyNameChars + 1];
    DWORD cchName = kRegMaxKeyNameChars + 1;
    LONG r = RegEnumKeyExW(hKey, i, szName, &cchName, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) return r;
    astrSubkeys.emplace_back(szName, static_cast<int>(cchName));
  }
  for (const CString& strName : astrSubkeys) {
    CRegHandle hSub;
    LONG r = RegOpenKeyExW(hKey, strName, 0, KEY_READ, hSub.Receive());
    if (r == ERROR_FILE_NOT_FOUND) continue;  // gone since it was listed
    if (r != ERROR_SUCCESS) return r;
    r = ReadNode(hSub.Get(), node.GetOrAddSubkey(strName), nDepth + 1);
    if (r != ERROR_SUCCESS) return r;
  }
  return ERROR_SUCCESS;
}

// Writes a node and everything below it under hParent as strName (the
// node's values and subkeys are added to what is there).
LONG WriteNode(HKEY hParent, const CString& strName, const CRegNode& node, int nDepth) {
  if (nDepth > kMaxDepth) return ERROR_INVALID_DATA;
  CRegHandle hKey;
  LONG r = RegCreateKeyExW(hParent, strName, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                           hKey.Receive(), nullptr);
  if (r != ERROR_SUCCESS) return r;
  for (const CRegValue& v : node.values) {
    r = RegSetValueExW(hKey.Get(), v.strName, 0, v.dwType, v.data.data(), static_cast<DWORD>(v.data.size()));
    if (r != ERROR_SUCCESS) return r;
  }
  for (const CRegNode& sub : node.subkeys) {
    r = WriteNode(hKey.Get(), sub.strName, sub, nDepth + 1);
    if (r != ERROR_SUCCESS) return r;
  }
  return ERROR_SUCCESS;
}

// One change of the import, with what it replaced, so that it can be undone.
struct CStep {
  enum class Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue } kind;
  CString strKey;                    // below HKEY_LOCAL_MACHINE
  const CRegNode* pBefore = nullptr; // kDeleteKey: the key as it was
  const CRegValue* pNew = nullptr;   // kSetValue
  const CRegValue* pOld = nullptr;   // kSetValue, kDeleteValue: the value as it was, or null
  CString strValue;                  // kDeleteValue: the name
};

// The steps that turn before (null: absent) into after (null: absent).
void Diff(const CString& strKey, const CRegNode* pBefore, const CRegNode* pAfter, std::vector<CStep>& steps) {
  if (pBefore && !pAfter) {
    steps.push_back({CStep::Kind::kDeleteKey, strKey, pBefore, nullptr, nullptr, CString()});
    return;
  }
  if (!pAfter) return;
  if (!pBefore) steps.push_back({CStep::Kind::kCreateKey, strKey, nullptr, nullptr, nullptr, CString()});
  for (const CRegValue& v : pAfter->values) {
    const CRegValue* pOld = pBefore ? pBefore->FindValue(v.folded) : nullptr;
    if (pOld && pOld->dwType == v.dwType && pOld->data == v.data) continue;
    steps.push_back({CStep::Kind::kSetValue, strKey, nullptr, &v, pOld, CString()});
  }
  if (pBefore) {
    for (const CRegValue& v : pBefore->values) {
      if (!pAfter->FindValue(v.folded)) steps.push_back({CStep::Kind::kDeleteValue, strKey, nullptr, nullptr, &v, v.strName});
    }
    for (const CRegNode& sub : pBefore->subkeys) {
      if (!pAfter->FindSubkey(sub.folded)) Diff(strKey + u"\\" + sub.strName, &sub, nullptr, steps);
    }
  }
  for (const CRegNode& sub : pAfter->subkeys) {
    Diff(strKey + u"\\" + sub.strName, pBefore ? pBefore->FindSubkey(sub.folded) : nullptr, &sub, steps);
  }
}

LONG OpenForWrite(const CString& strKey, CRegHandle& h) {
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, strKey, 0, KEY_ALL_ACCESS, h.Receive());
}

LONG SetValue(const CString& strKey, const CRegValue& v) {
  CRegHandle h;
  LONG r = OpenForWrite(strKey, h);
  if (r != ERROR_SUCCESS) return r;
  return RegSetValueExW(h.Get(), v.strName, 0, v.dwType, v.data.data(), static_cast<DWORD>(v.data.size()));
}

LONG DeleteValue(const CString& strKey, const CString& strName) {
  CRegHandle h;
  LONG r = OpenForWrite(strKey, h);
  if (r != ERROR_SUCCESS) return r;
  return RegDeleteValueW(h.Get(), strName);
}

LONG Apply(const CStep& s) {
  switch (s.kind) {
    case CStep::Kind::kCreateKey: {
      CRegHandle h;
      return RegCreateKeyExW(HKEY_LOCAL_MACHINE, s.strKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                             h.Receive(), nullptr);
    }
    case CStep::Kind::kDeleteKey:
      return RegDeleteTreeW(HKEY_LOCAL_MACHINE, s.strKey);
    case CStep::Kind::kSetValue:
      return SetValue(s.strKey, *s.pNew);
    case CStep::Kind::kDeleteValue:
      return DeleteValue(s.strKey, s.strValue);
  }
  return ERROR_INVALID_PARAMETER;
}

void Undo(const CStep& s) {
  switch (s.kind) {
    case CStep::Kind::kCreateKey:
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, s.strKey);
      break;
    case CStep::Kind::kDeleteKey: {
      const int n = s.strKey.ReverseFind(u'\\');
      CRegHandle hParent;
      if (n < 0) {
        WriteNode(HKEY_LOCAL_MACHINE, s.strKey, *s.pBefore, 0);
      } else if (OpenForWrite(s.strKey.Left(n), hParent) == ERROR_SUCCESS) {
        WriteNode(hParent.Get(), s.strKey.Mid(n + 1), *s.pBefore, 0);
      }
      break;
    }
    case CStep::Kind::kSetValue:
      if (s.pOld) SetValue(s.strKey, *s.pOld);
      else DeleteValue(s.strKey, s.pNew->strName);
      break;
    case CStep::Kind::kDeleteValue:
      SetValue(s.strKey, *s.pOld);
      break;
  }
}

bool KeyExists(const CString& strKey) {
  CRegHandle h;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, strKey, 0, KEY_READ, h.Receive()) == ERROR_SUCCESS;
}

// True when a is b or lies below it.
bool IsWithin(const std::vector<CString>& a, const std::vector<CString>& b) {
  if (a.size() < b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (a[i].CompareNoCase(b[i]) != 0) return false;
  }
  return true;
}

// The node at the path, made (empty) where it is not in the tree yet.
CRegNode& NodeAt(CRegTree& tree, const std::vector<CString>& parts) {
  CRegNode* n = &tree.root;
  for (const CString& p : parts) n = &n->GetOrAddSubkey(p);
  return *n;
}

const CRegNode* FindAt(const CRegTree& tree, const std::vector<CString>& parts) {
  const CRegNode* n = &tree.root;
  for (const CString& p : parts) {
    n = n->FindSubkey(RegFoldName(p.Str()));
    if (!n) return nullptr;
  }
  return n;
}

}  // namespace

LONG RegExportKey(const CString& strKeyPath, RegTextEncoding encoding, std::string& strText) {
  CString strPath = strKeyPath;
  strPath.Trim(u'\\');
  CRegHandle h;
  LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, strPath, 0, KEY_READ, h.Receive());
  if (r != ERROR_SUCCESS) return r;
  CRegTree tree;
  if (strPath.IsEmpty()) {
    tree.root = CRegNode();
    tree.root.strName = kRegRootName;
    r = ReadNode(h.Get(), tree.root, 0);
    if (r != ERROR_SUCCESS) return r;
    strText = FormatRegistryTree(tree, encoding);
    return ERROR_SUCCESS;
  }
  CRegNode node;
  r = ReadNode(h.Get(), node, 0);
  if (r != ERROR_SUCCESS) return r;
  strText = FormatRegistryText(node, CString(kRegRootName) + u"\\" + strPath, encoding);
  return ERROR_SUCCESS;
}

LONG RegImportText(std::string_view bytes, CRegParseError* pError) {
  // Parsed first, into nothing: a text with a fault changes nothing.
  std::vector<std::vector<CString>> keys;
  {
    CRegTree scratch;
    CRegParseError err;
    if (!ParseRegistryText(bytes, scratch, err, &keys)) {
      if (pError) *pError = err;
      return ERROR_BADDB;
    }
  }
  // The keys to read: each named key from the highest of its folders that
  // does not exist, so that undoing the import removes what it made; keys
  // below another named key are read with it.
  std::vector<std::vector<CString>> roots;
  for (std::vector<CString> key : keys) {
    if (key.empty()) continue;  // the root: its values only, read below
    size_t n = 1;
    while (n < key.size() && KeyExists(JoinKey(key, n))) ++n;
    if (!KeyExists(JoinKey(key, n))) key.resize(n);
    bool bCovered = false;
    for (const std::vector<CString>& r : roots) bCovered = bCovered || IsWithin(key, r);
    if (bCovered) continue;
    std::erase_if(roots, [&](const std::vector<CString>& r) { return IsWithin(r, key); });
    roots.push_back(key);
  }
  CRegTree before;
  // The root's own values, for a [HKEY_LOCAL_MACHINE] section.
  for (const std::vector<CString>& key : keys) {
    if (!key.empty()) continue;
    CRegHandle h;
    LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"", 0, KEY_READ, h.Receive());
    std::vector<char16_t> name(kRegMaxValueNameChars + 1);
    std::vector<BYTE> data(65536);
    for (DWORD i = 0; r == ERROR_SUCCESS; ++i) {
      DWORD cchName = static_cast<DWORD>(name.size()), dwType = 0, cbData = static_cast<DWORD>(data.size());
      r = RegEnumValueW(h.Get(), i, name.data(), &cchName, nullptr, &dwType, data.data(), &cbData);
      if (r == ERROR_SUCCESS) {
        before.root.SetValue(CString(name.data(), static_cast<int>(cchName)), dwType,
                             std::vector<BYTE>(data.begin(), data.begin() + cbData));
      }
    }
    if (r != ERROR_NO_MORE_ITEMS) return r;
    break;
  }
  std::vector<bool> abExisted;
  for (const std::vector<CString>& key : roots) {
    CRegHandle h;
    LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, JoinKey(key, key.size()), 0, KEY_READ, h.Receive());
    abExisted.push_back(r == ERROR_SUCCESS);
    if (r == ERROR_FILE_NOT_FOUND) continue;
    if (r != ERROR_SUCCESS) return r;
    r = ReadNode(h.Get(), NodeAt(before, key), 0);
    if (r != ERROR_SUCCESS) return r;
  }
  CRegTree after = before;
  {
    CRegParseError err;
    if (!ParseRegistryText(bytes, after, err)) {
      if (pError) *pError = err;
      return ERROR_BADDB;
    }
  }

  std::vector<CStep> steps;
  for (size_t i = 0; i < roots.size(); ++i) {
    const CString strKey = JoinKey(roots[i], roots[i].size());
    Diff(strKey, abExisted[i] ? FindAt(before, roots[i]) : nullptr, FindAt(after, roots[i]), steps);
  }
  // The root's own values.
  for (const CRegValue& v : after.root.values) {
    const CRegValue* pOld = before.root.FindValue(v.folded);
    if (pOld && pOld->dwType == v.dwType && pOld->data == v.data) continue;
    steps.push_back({CStep::Kind::kSetValue, CString(), nullptr, &v, pOld, CString()});
  }
  for (const CRegValue& v : before.root.values) {
    if (!after.root.FindValue(v.folded)) steps.push_back({CStep::Kind::kDeleteValue, CString(), nullptr, nullptr, &v, v.strName});
  }

  for (size_t i = 0; i < steps.size(); ++i) {
    const LONG r = Apply(steps[i]);
    if (r == ERROR_SUCCESS) continue;
    while (i-- > 0) Undo(steps[i]);
    return r;
  }
  return ERROR_SUCCESS;
}
