// Batch lines as the command interpreter reads them. Any line must parse or
// be refused without harm; what parses must account for its words and
// redirections, and a path quoted for a command line must come back as one
// word.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/CommandLine.h"
#include "platform/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CString line = FromAnsi(std::string_view(reinterpret_cast<const char*>(data), size));
  CCommandLine cmd;
  if (ParseCommandLine(line, cmd)) {
    if (cmd.strText.GetLength() > line.GetLength()) std::abort();
    for (const CRedirection& r : cmd.aRedirections) {
      if (r.nStream != 1 && r.nStream != 2) std::abort();
      if (r.nDuplicate == 0 && r.strTarget.IsEmpty()) std::abort();
    }
  }

  // The line taken as one path: quoted, it reads back as itself.
  if (!line.IsEmpty() && CanQuoteForCommandLine(line) && line.FindOneOf(u"\r\n") < 0) {
    CString quoted = QuoteForCommandLine(line);
    CCommandLine back;
    if (!ParseCommandLine(u"prog " + quoted, back)) {
      // Unquoted words with an operator refuse; quoted ones never do.
      if (quoted[0] == u'"') std::abort();
    } else if (quoted[0] == u'"' && (back.astrWords.size() != 2 || back.astrWords[1] != line)) {
      std::abort();
    }
  }
  return 0;
}
