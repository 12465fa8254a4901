#include "processing/ScriptMarkers.h"

#include "log/LogFile.h"
#include "support/Masking.h"

namespace {

const char16_t kMask[] = u"########";

struct CMarker {
  const char16_t* pszText;
  EScriptMarker eMarker;
  const char16_t* pszLabel;
};

const CMarker kMarkers[] = {
    {u"{{OK ", EScriptMarker::kOk, u"Ok ....: "},      {u"{{SI ", EScriptMarker::kInfo, u"Info ..: "},
    {u"{{SW ", EScriptMarker::kWarning, u"Warn ..: "}, {u"{{SE ", EScriptMarker::kError, u"Error .: "},
    {u"{{** ", EScriptMarker::kSecret, nullptr},       {u"{{++ ", EScriptMarker::kAgentStart, nullptr},
};

bool StartsWith(std::u16string_view line, std::u16string_view prefix) {
  return line.size() >= prefix.size() && line.compare(0, prefix.size(), prefix) == 0;
}

const char16_t* LabelOf(EScriptMarker eMarker) {
  for (const CMarker& m : kMarkers) {
    if (m.eMarker == eMarker) return m.pszLabel;
  }
  return nullptr;
}

}  // namespace

EScriptMarker ClassifyScriptLine(const CString& strLine, BOOL bDropAt, CString* pstrText) {
  std::u16string_view line = strLine.Str();
  if (bDropAt && StartsWith(line, u"@{{")) line.remove_prefix(1);
  if (!StartsWith(line, u"{{")) return EScriptMarker::kNone;
  for (const CMarker& m : kMarkers) {
    if (StartsWith(line, m.pszText)) {
      if (pstrText) *pstrText = CString(line.substr(5));
      return m.eMarker;
    }
  }
  if (StartsWith(line, u"{{--")) return EScriptMarker::kAgentEnd;
  return EScriptMarker::kOther;
}

BOOL ShowScriptMessages(CLogFile& log, const CString& strTitle, const CStringArray& arrLines) {
  BOOL bWarning = FALSE;
  CStringArray arrMessages;
  CString strText;
  for (const CString& line : arrLines) {
    EScriptMarker eMarker = ClassifyScriptLine(line, TRUE, &strText);
    const char16_t* pszLabel = LabelOf(eMarker);
    if (!pszLabel) continue;
    arrMessages.push_back(pszLabel + strText);
    if (eMarker == EScriptMarker::kWarning || eMarker == EScriptMarker::kError) bWarning = TRUE;
  }
  if (!arrMessages.empty()) {
    if (!strTitle.IsEmpty()) log.Write(u"%s", strTitle);
    for (const CString& m : arrMessages) log.Write(u"%s", m);
  }
  if (bWarning) log.SetVerbose(TRUE);
  return bWarning;
}

void MaskLines(CStringArray& arrLines, const CStringArray& arrMasks) {
  for (CString& line : arrLines) {
    if (StartsWith(line.Str(), u"{{** ")) {
      line.Wipe();  // the text after the marker is a secret
      line = CString(u"{{** ") + kMask;
      continue;
    }
    // The input blocks quote their values, but a script may print the
    // password anywhere: every occurrence is hidden, not only quoted ones.
    MaskText(line, arrMasks);
  }
}
