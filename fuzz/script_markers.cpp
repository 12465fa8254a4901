// Script output as the controller reads it: the bytes are the lines of an
// output file (ANSI text, CR, LF or CR LF line ends), the first line the mask
// list separated by tabs. The messages, the masking of the dumps and the
// collection of secrets must take any output; a masked line, in a dump or in
// a log that masks, must never hold a mask text again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "log/LogFile.h"
#include "platform/Text.h"
#include "processing/ScriptMarkers.h"
#include "script/ScriptRunner.h"
#include "support/TextHelpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CStringArray lines;
  size_t start = 0;
  for (size_t i = 0; i <= bytes.size(); ++i) {
    if (i < bytes.size() && bytes[i] != '\r' && bytes[i] != '\n') continue;
    lines.push_back(FromAnsi(bytes.substr(start, i - start)));
    start = i + 1;
  }
  CStringArray masks;
  SplitAtChar(lines.front(), u'\t', masks);
  lines.erase(lines.begin());

  CLogFile log;
  log.MakePrivate(1);
  BOOL bWarning = ShowScriptMessages(log, u"Fuzz> ", lines);
  if (bWarning && log.GetBuffer().empty()) std::abort();

  CStringArray masked = lines;
  MaskLines(masked, masks);
  CStringArray dumped = lines;
  CScriptRunner::MaskSecrets(dumped, masks);
  if (masked.size() != lines.size() || dumped.size() != lines.size()) std::abort();
  // The same lines written to a log that masks with the list.
  CLogFile masking;
  masking.MakePrivate(2);
  masking.AddMasks(masks);
  masking.WriteLines(lines);
  const CStringArray& logged = masking.GetBuffer();
  if (logged.size() != lines.size()) std::abort();
  // A mask of one character counts where no letter or digit stands beside it.
  auto holds = [](const CString& line, const CString& m) {
    const std::u16string& s = line.Str();
    auto word = [](char16_t c) {
      return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c >= 0xC0;
    };
    for (size_t p = s.find(m.Str()); p != std::u16string::npos; p = s.find(m.Str(), p + 1)) {
      if (m.GetLength() != 1) return true;
      if ((p == 0 || !word(s[p - 1])) && (p + 1 >= s.size() || !word(s[p + 1]))) return true;
    }
    return false;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    for (const CString& m : masks) {
      // A mask of "#" only is held by the replacement itself.
      if (m.IsEmpty() || m.Str().find_first_not_of(u'#') == std::u16string::npos) continue;
      if (holds(logged[i], m)) std::abort();
      // A dumped marker line is "{{** ########" as a whole, whatever the list.
      if (masked[i].Left(5) == u"{{** ") continue;
      if (holds(masked[i], m) || holds(dumped[i], m)) std::abort();
    }
    // A logged line holds no control character but the tab.
    for (char16_t c : logged[i].Str()) {
      if ((c < 0x20 && c != u'\t') || (c >= 0x7F && c <= 0x9F)) std::abort();
    }
  }
  return 0;
}
