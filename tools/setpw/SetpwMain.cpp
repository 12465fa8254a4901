// credflow-setpw: sets the password of an account of this computer for the
// Windows agent's scripts, with the password on standard input, never on the
// command line, where other processes could read it. See kHelp.
#include <cstdio>
#include <string>

#include "platform/AtomicFile.h"
#include "platform/CString.h"
#include "platform/Console.h"
#include "platform/Module.h"
#include "platform/Text.h"
#include "platform/UserAccount.h"
#include "service/ConfigFile.h"

namespace {

const char* const kHelp =
    "credflow-setpw: sets the password of an account of this computer.\n"
    "\n"
    "Usage: credflow-setpw < INPUT\n"
    "\n"
    "INPUT, in UTF-8, one item a line: the account's name (\"name\" or \".\\name\"),\n"
    "the new password, and optionally the old password. With the old password\n"
    "the change is made as the user's own change is (NetUserChangePassword: the\n"
    "old password must be right and the password rules apply); without it the\n"
    "password is set (NetUserSetInfo, level 1003), which needs the right to\n"
    "manage accounts. Nothing is read from the command line.\n"
    "\n"
    "Refused whatever the system would allow: the account named Administrator,\n"
    "the computer's built-in administrator (relative identifier 500) under any\n"
    "name, and every account named on a \"refuse NAME\" line of credflow-setpw.cfg\n"
    "beside this program; a \"permit NAME\" line there lifts the refusal for one\n"
    "of them. Names compare without regard to case.\n"
    "\n"
    "Output: \"Password changed for NAME\" on standard output, or the reason on\n"
    "standard error, the system's own text when the system refused.\n"
    "Exit code: 0 changed, 1 the system refused or failed, 2 refused here (input\n"
    "or rule).\n";

constexpr size_t kMaxInputBytes = 4096;

void Wipe(std::string& s) {
  SecureZero(s.data(), s.size());
  s.clear();
}

// Standard input, unbuffered, so that no buffer of the run-time keeps a copy.
bool ReadInput(std::string& bytes) {
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  bytes.resize(kMaxInputBytes + 1);
  size_t nGot = 0;
  while (nGot < bytes.size()) {
    const size_t n = std::fread(bytes.data() + nGot, 1, bytes.size() - nGot, stdin);
    if (n == 0) break;
    nGot += n;
  }
  const bool bFits = nGot <= kMaxInputBytes;
  SecureZero(bytes.data() + nGot, bytes.size() - nGot);
  bytes.resize(bFits ? nGot : 0);
  return bFits;
}

// The names of "refuse" and "permit" lines of the configuration file;
// FALSE with the reason for a line it cannot read.
BOOL ReadRules(const CString& strPath, CStringArray& astrRefused, CStringArray& astrPermitted, CString& strError) {
  std::string bytes;
  const int n = ReadWholeFile(strPath, 1 << 16, bytes, strError);
  if (n == 0) return TRUE;  // no file: no further rules
  if (n < 0) return FALSE;
  const CStringArray lines = SplitUtf8Lines(bytes);
  int nLine = 0;
  for (CString line : lines) {
    ++nLine;
    line.Trim();
    if (line.IsEmpty() || line[0] == u'#' || line[0] == u'!') continue;
    const int nBlank = line.FindOneOf(u" \t");
    CString strWord = nBlank < 0 ? line : line.Left(nBlank);
    CString strName = nBlank < 0 ? CString() : line.Mid(nBlank + 1);
    strName.Trim();
    if (strName.IsEmpty() || (strWord.CompareNoCase(u"refuse") != 0 && strWord.CompareNoCase(u"permit") != 0)) {
      strError = FormatText(u"%s, line %d: \"refuse NAME\" or \"permit NAME\" expected", strPath, nLine);
      return FALSE;
    }
    (strWord.CompareNoCase(u"refuse") == 0 ? astrRefused : astrPermitted).push_back(strName);
  }
  return TRUE;
}

bool Listed(const CStringArray& names, const CString& strName) {
  for (const CString& s : names) {
    if (s.CompareNoCase(strName) == 0) return true;
  }
  return false;
}

int Fail(int nCode, const CString& strText) {
  std::fprintf(stderr, "credflow-setpw: %s\n", ToUtf8(strText).c_str());
  return nCode;
}

int Run() {
  std::string bytes;
  if (!ReadInput(bytes)) return Fail(2, FormatText(u"the input is longer than %u bytes", unsigned(kMaxInputBytes)));
  CStringArray lines = SplitUtf8Lines(bytes);
  Wipe(bytes);
  struct CWipeLines {
    CStringArray& lines;
    ~CWipeLines() {
      for (CString& s : lines) s.Wipe();
    }
  } wipe{lines};
  if (lines.size() < 2 || lines.size() > 3)
    return Fail(2, u"the input must be the account, the new password and optionally the old one, a line each");
  CString strAccount = lines[0];
  if (strAccount.Left(2) == u".\\") strAccount = strAccount.Mid(2);
  if (strAccount.IsEmpty() || strAccount.GetLength() > 256 || strAccount.FindOneOf(u"\"/\\[]:;|=,+*?<>@") >= 0)
    return Fail(2, u"not the name of an account of this computer");
  for (char16_t c : strAccount.Str()) {
    if (c < 0x20 || c == 0x7F) return Fail(2, u"not the name of an account of this computer");
  }
  if (lines[1].IsEmpty()) return Fail(2, FormatText(u"no new password for %s", strAccount));

  CStringArray astrRefused{u"Administrator"}, astrPermitted;
  CString strError;
  const CString strRules = CConfigFile::GetConfigPath(GetModuleFileName());
  if (!ReadRules(strRules, astrRefused, astrPermitted, strError)) return Fail(2, strError);
  if (!Listed(astrPermitted, strAccount)) {
    if (Listed(astrRefused, strAccount))
      return Fail(2, FormatText(u"%s is refused: a protected account (permit it in %s to change it)", strAccount,
                                strRules));
    DWORD dwError = 0;
    if (IsBuiltInAdministrator(strAccount, dwError))
      return Fail(2, FormatText(u"%s is refused: the built-in administrator (permit it in %s to change it)",
                                strAccount, strRules));
  }

  const DWORD dwError = SetAccountPassword(strAccount, lines[1], lines.size() == 3 ? &lines[2] : nullptr);
  if (dwError != 0) {
    CString strText = AccountErrorText(dwError);
    if (strText.IsEmpty()) strText = u"no text for this code";
    return Fail(1, FormatText(u"the password of %s was not changed: %s (code %u)", strAccount, strText, dwError));
  }
  std::printf("Password changed for %s\n", ToUtf8(strAccount).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  UseUtf8Console();
  const CStringArray astrArgs = GetProgramArguments(argc, argv);
  if (astrArgs.size() > 1) {
    const CString& s = astrArgs[1];
    if (s == u"-?" || s == u"/?" || s == u"--help" || s == u"-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    return Fail(2, u"takes no arguments: the account and the passwords come on standard input (see -?)");
  }
  return Run();
}
