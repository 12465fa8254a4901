#include "filter/ClientKey.h"

#include "platform/Error.h"
#include "platform/Module.h"

namespace {

CString TextOf(const BYTE* p, DWORD cb) {
  CString s;
  for (DWORD i = 0; i + 1 < cb; i += 2) {
    const char16_t ch = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
    if (ch == 0) break;
    s += ch;
  }
  return s;
}

// %NAME% replaced by the variable's value; a name that is not set stays as
// it stands, as the system's expansion leaves it.
CString ExpandVariables(const CString& s) {
  CString out;
  int i = 0;
  while (i < s.GetLength()) {
    const int nOpen = s.Find(u'%', i);
    const int nClose = nOpen < 0 ? -1 : s.Find(u'%', nOpen + 1);
    if (nClose < 0) {
      out += s.Mid(i);
      break;
    }
    out += s.Mid(i, nOpen - i);
    CString strValue;
    const CString strName = s.Mid(nOpen + 1, nClose - nOpen - 1);
    if (!strName.IsEmpty() && GetEnv(strName, strValue)) {
      out += strValue;
      i = nClose + 1;
    } else {
      out += s.Mid(nOpen, nClose - nOpen);
      i = nClose;
    }
  }
  return out;
}

}  // namespace

CStringArray ParseMultiString(const BYTE* pData, DWORD cbData) {
  CStringArray values;
  CString s;
  for (DWORD i = 0; i + 1 < cbData; i += 2) {
    const char16_t ch = static_cast<char16_t>(pData[i] | (pData[i + 1] << 8));
    if (ch != 0) {
      s += ch;
      continue;
    }
    if (!s.IsEmpty()) values.push_back(s);
    s.Empty();
  }
  if (!s.IsEmpty()) values.push_back(s);
  return values;
}

std::vector<BYTE> MakeMultiString(const CStringArray& astrValues) {
  std::vector<BYTE> bytes;
  auto put = [&bytes](char16_t ch) {
    bytes.push_back(static_cast<BYTE>(ch & 0xFF));
    bytes.push_back(static_cast<BYTE>(ch >> 8));
  };
  for (const CString& s : astrValues) {
    for (char16_t ch : s.Str()) put(ch);
    put(0);
  }
  // An empty list is one zero, as the system writes it; else the list ends
  // with a second one.
  put(0);
  return bytes;
}

LONG ReadClientKeyLines(std::vector<CClientKeyLine>& lines, CStringArray& astrProblems) {
  lines.clear();
  CRegHandle key;
  LONG nResult = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClientKeyPath, 0, KEY_READ, key.Receive());
  if (nResult == ERROR_FILE_NOT_FOUND) return 0;
  if (nResult != 0) return nResult;
  std::vector<BYTE> data(4096);
  for (DWORD dwIndex = 0;; ++dwIndex) {
    char16_t szName[256];
    DWORD cchName = 256;
    DWORD dwType = 0;
    DWORD cbData = static_cast<DWORD>(data.size());
    nResult = RegEnumValueW(key.Get(), dwIndex, szName, &cchName, nullptr, &dwType, data.data(), &cbData);
    if (nResult == ERROR_MORE_DATA && cbData > data.size() && cbData <= 1024 * 1024) {
      data.resize(cbData);
      cchName = 256;
      nResult = RegEnumValueW(key.Get(), dwIndex, szName, &cchName, nullptr, &dwType, data.data(), &cbData);
    }
    if (nResult == ERROR_NO_MORE_ITEMS) return 0;
    if (nResult != 0) {
      // A name too long for a word, or a value too large: not ours.
      astrProblems.push_back(FormatText(u"value number %u cannot be read (error %d)", dwIndex, nResult));
      continue;
    }
    const CString strWord(szName, static_cast<int>(cchName));
    switch (dwType) {
      case REG_MULTI_SZ:
        for (const CString& s : ParseMultiString(data.data(), cbData)) lines.push_back({strWord, s});
        break;
      case REG_DWORD:
        if (cbData == 4) {
          const DWORD dw = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<DWORD>(data[3]) << 24);
          lines.push_back({strWord, FormatText(u"%u", dw)});
        } else {
          astrProblems.push_back(FormatText(u"\"%s\" is a REG_DWORD of %u bytes", strWord, cbData));
        }
        break;
      case REG_SZ:
        lines.push_back({strWord, TextOf(data.data(), cbData)});
        break;
      case REG_EXPAND_SZ:
        lines.push_back({strWord, ExpandVariables(TextOf(data.data(), cbData))});
        break;
      default:
        astrProblems.push_back(FormatText(u"\"%s\" has the registry type %u, which no word takes", strWord, dwType));
        break;
    }
  }
}
