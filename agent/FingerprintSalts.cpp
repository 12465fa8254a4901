#include "agent/FingerprintSalts.h"

#include <mutex>

#include "log/LogFile.h"
#include "platform/Text.h"
#include "support/ControllerSettings.h"

namespace {

// The bad values already reported to the main log, one per setting.
std::mutex g_reportedLock;
CString g_astrReported[2];
bool g_abReported[2] = {false, false};

bool IsNewProblem(int nSetting, const CString& strValue) {
  std::lock_guard<std::mutex> lock(g_reportedLock);
  if (g_abReported[nSetting] && g_astrReported[nSetting] == strValue) return false;
  g_abReported[nSetting] = true;
  g_astrReported[nSetting] = strValue;
  return true;
}

void ReadOne(int nSetting, CFingerprintSalts& salts, CStringArray* pastrWarnings) {
  const LPCWSTR lpszName = nSetting == 0 ? CControllerSettings::kFingerprintSalt1 : CControllerSettings::kFingerprintSalt2;
  const int nLength = static_cast<int>(nSetting == 0 ? kFingerprintSaltFirstLength : kFingerprintSaltSecondLength);
  // A sentinel no value can hold tells a missing value from an empty one.
  const CString strMissing(u"\uFFFF");
  CString strValue = CControllerSettings::ReadString(lpszName, strMissing);
  if (strValue == strMissing) return;
  bool bAscii = true;
  for (char16_t c : strValue.Str()) bAscii = bAscii && c >= 0x20 && c <= 0x7E;
  if (bAscii && strValue.GetLength() == nLength) {
    std::string text = ToAnsi(strValue);
    if (nSetting == 0)
      salts.SetFirst(text);
    else
      salts.SetSecond(text);
    return;
  }
  CString strWarning =
      bAscii ? FormatText(u"Warn ..: %s has %d characters, not %d; the built-in text is used", lpszName,
                          strValue.GetLength(), nLength)
             : FormatText(u"Warn ..: %s holds characters other than printable ASCII; the built-in text is used",
                          lpszName);
  if (pastrWarnings) {
    pastrWarnings->push_back(strWarning);
  } else if (IsNewProblem(nSetting, strValue)) {
    GetMainLog().Write(u"%s", strWarning);
  }
  strValue.Wipe();
}

}  // namespace

CFingerprintSalts ReadFingerprintSalts(CStringArray* pastrWarnings) {
  CFingerprintSalts salts;
  ReadOne(0, salts, pastrWarnings);
  ReadOne(1, salts, pastrWarnings);
  return salts;
}
