/*
 * Checks how lines printed by a script are sorted by their markers, shown in a log and masked.
 * ClassifyScriptLine recognises a single line, ShowScriptMessages turns message lines into
 * labelled log lines, and MaskLines changes a list in place. The tests are tables of input and
 * expected result and share no state, since a new private log is made for each message case.
 */
#include <gtest/gtest.h>

#include "log/LogFile.h"
#include "platform/Text.h"
#include "processing/ScriptMarkers.h"

namespace {

struct MessageCase {
  const char* name;
  CStringArray lines;
  CString title;
  CStringArray logged;
  // The expected return value: TRUE once a warning or an error was shown, FALSE for success,
  // information or nothing.
  BOOL warning;
};

TEST(ScriptMarkers, ShowsMessagesWithTheirLabels) {
  const MessageCase cases[] = {
      {"every label, in line order",
       {u"{{SI info", u"plain", u"{{OK done", u"{{SW careful", u"{{SE broken", u"{{** hidden"},
       u"Processing> ",
       {u"Processing> ", u"Info ..: info", u"Ok ....: done", u"Warn ..: careful", u"Error .: broken"},
       TRUE},
      {"only success and information", {u"{{OK a", u"{{SI b"}, u"", {u"Ok ....: a", u"Info ..: b"}, FALSE},
      {"no message: nothing, not even the title", {u"plain", u"{{** x", u"{{++ agent", u"{{--"}, u"T", {}, FALSE},
      {"four characters or a letter after them", {u"{{SE", u"{{SEx", u"{{SW"}, u"", {}, FALSE},
      {"lower case", {u"{{se no", u"{{ok no"}, u"", {}, FALSE},
      {"blank before the marker", {u" {{OK no"}, u"", {}, FALSE},
      {"@ before the marker is dropped", {u"@{{SW text"}, u"", {u"Warn ..: text"}, TRUE},
      {"@ alone is no marker", {u"@{SW x", u"@@{{SW x"}, u"", {}, FALSE},
      {"empty text", {u"{{OK "}, u"", {u"Ok ....: "}, FALSE},
      {"text kept as printed", {u"{{SE  spaced \t"}, u"", {u"Error .:  spaced \t"}, TRUE},
      {"a text that looks like a format", {u"{{SI %s %d %n"}, u"", {u"Info ..: %s %d %n"}, FALSE},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    CLogFile log;
    log.MakePrivate(1);
    EXPECT_EQ(ShowScriptMessages(log, c.title, c.lines), c.warning);
    EXPECT_EQ(log.GetBuffer(), c.logged);
  }
}

TEST(ScriptMarkers, ClassifiesLines) {
  struct {
    CString line;
    // Says whether one leading @ is skipped before the marker is looked for: "@{{** s" is no
    // marker without it and a secret with it.
    BOOL dropAt;
    EScriptMarker marker;
    CString text;
  } cases[] = {
      {u"{{++ 10.0.0.1", FALSE, EScriptMarker::kAgentStart, u"10.0.0.1"},
      {u"{{--", FALSE, EScriptMarker::kAgentEnd, u""},
      {u"{{** s e", FALSE, EScriptMarker::kSecret, u"s e"},
      {u"@{{** s", FALSE, EScriptMarker::kNone, u""},
      {u"@{{** s", TRUE, EScriptMarker::kSecret, u"s"},
      {u"{{XX y", FALSE, EScriptMarker::kOther, u""},
      {u"{", FALSE, EScriptMarker::kNone, u""},
  };
  for (const auto& c : cases) {
    CString text;
    EXPECT_EQ(ClassifyScriptLine(c.line, c.dropAt, &text), c.marker) << ToUtf8(c.line);
    EXPECT_EQ(text, c.text) << ToUtf8(c.line);
  }
}

TEST(ScriptMarkers, MaskLinesHidesEveryOccurrence) {
  CStringArray lines{
      u"my $input_password  = \"Secr3t\\$\";", u"{{** whatever follows",  u"{{** ", u"'Secr3t$' and \"Secr3t$\"",
      u"printed bare: Secr3t$ here",           u"other \"secr3t$\" case", u""};
  // Both forms of the password are needed, because the first line holds it with a backslash before
  // the $, where the plain form does not occur. The empty mask leaves the empty last line alone.
  // Matching minds the case, so secr3t$ stays, and a secret marker is masked even when no text
  // follows it.
  MaskLines(lines, {u"Secr3t$", u"Secr3t\\$", u""});
  EXPECT_EQ(lines, (CStringArray{u"my $input_password  = \"########\";", u"{{** ########", u"{{** ########",
                                 u"'########' and \"########\"", u"printed bare: ######## here",
                                 u"other \"secr3t$\" case", u""}));

  // With an empty mask list only the marker lines change.
  CStringArray plain{u"{{** x", u"\"x\""};
  MaskLines(plain, {});
  EXPECT_EQ(plain, (CStringArray{u"{{** ########", u"\"x\""}));
}

}  // namespace
