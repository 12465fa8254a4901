#include "tools/cmd/Interpreter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/CommandLine.h"
#include "platform/Error.h"
#include "platform/Module.h"
#include "platform/Process.h"
#include "platform/Text.h"

extern char** environ;

namespace {

constexpr int kUnknownProgram = 9009;

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// What the interpreter itself prints, kept in write order and written out
// in one call per stream change: before a redirection changes where a
// stream goes, before a program runs, and at the end. A batch of echoes
// then costs one system call instead of one per line.
class COutputBuffer {
 public:
  ~COutputBuffer() { Flush(); }
  void Add(int fd, const std::string& bytes) {
    if (m_parts.empty() || m_parts.back().first != fd) m_parts.emplace_back(fd, std::string());
    m_parts.back().second += bytes;
    m_nSize += bytes.size();
    if (m_nSize >= 65536) Flush();
  }
  void Flush() {
    for (const auto& part : m_parts) WriteAll(part.first, part.second);
    m_parts.clear();
    m_nSize = 0;
  }

 private:
  std::vector<std::pair<int, std::string>> m_parts;
  size_t m_nSize = 0;
};

COutputBuffer& Output() {
  static COutputBuffer buffer;
  return buffer;
}

void WriteSystemMessage(DWORD dwCode) {
  CString strText;
  if (!FormatSystemMessage(dwCode, strText)) strText.Format(u"Error %u.\r\n", dwCode);
  WriteStream(2, strText, false);
}

// The redirections of one command, applied to this process's own standard
// streams for the command's lifetime and undone afterwards.
class CRedirectScope {
 public:
  ~CRedirectScope() {
    // A command without redirections leaves its output in the buffer.
    if (!m_bApplied) return;
    Output().Flush();
    // Undo in reverse order, so that each stream gets back what it had.
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
      ::dup2(it->second, it->first);
      ::close(it->second);
    }
  }

  // Returns false, after telling why on the standard error as it then
  // stands, when a file cannot be opened; the command is then not run.
  bool Apply(const std::vector<CRedirection>& aRedirections) {
    if (aRedirections.empty()) return true;
    m_bApplied = true;
    Output().Flush();
    for (const CRedirection& r : aRedirections) {
      int fd;
      if (r.nDuplicate > 0) {
        fd = ::fcntl(r.nDuplicate, F_DUPFD_CLOEXEC, 3);
      } else {
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (r.bAppend ? O_APPEND : O_TRUNC);
        fd = ::open(ToUtf8(r.strTarget).c_str(), flags, 0600);
      }
      if (fd < 0) {
        // The file is created if missing: a missing entry is a folder.
        WriteSystemMessage(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno));
        return false;
      }
      int saved = ::fcntl(r.nStream, F_DUPFD_CLOEXEC, 3);
      if (saved >= 0) m_saved.emplace_back(r.nStream, saved);
      ::dup2(fd, r.nStream);
      ::close(fd);
    }
    return true;
  }

 private:
  std::vector<std::pair<int, int>> m_saved;
  bool m_bApplied = false;
};

std::string ReadWholeFile(const CString& strPath, int& err) {
  std::string bytes;
  int fd = ::open(ToUtf8(strPath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return bytes;
  }
  // Read straight into the text, sized by the file: a batch is a few
  // hundred bytes, and a large buffer on the stack would cost a page fault
  // for every page of it at every run.
  struct stat st {};
  size_t nRoom = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
  for (;;) {
    const size_t nHave = bytes.size();
    bytes.resize(nHave + nRoom);
    ssize_t n = ::read(fd, bytes.data() + nHave, nRoom);
    if (n < 0 && errno == EINTR) {
      bytes.resize(nHave);
      continue;
    }
    bytes.resize(nHave + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n <= 0) break;
    nRoom = 4096;
  }
  ::close(fd);
  err = 0;
  return bytes;
}

// Batch lines end with CR LF, a lone LF or a lone CR.
CStringArray SplitLines(const std::string& bytes) {
  CStringArray lines;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c != '\r' && c != '\n') continue;
    lines.push_back(FromAnsi(std::string_view(bytes).substr(start, i - start)));
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < bytes.size()) lines.push_back(FromAnsi(std::string_view(bytes).substr(start)));
  return lines;
}

bool EndsWithNoCase(const CString& s, const char16_t* suffix) {
  CString strSuffix(suffix);
  return s.GetLength() >= strSuffix.GetLength() && s.Right(strSuffix.GetLength()).CompareNoCase(suffix) == 0;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The text of a command after its name and the one character that ends the
// name ("ECHO text", "ECHO.", "SET NAME=value").
CString ArgumentText(const CString& strText, int nNameLength) {
  CString s = strText;
  s.TrimLeft(u" \t");
  if (s.GetLength() <= nNameLength) return CString();
  return s.Mid(nNameLength + 1);
}

CString Upper(CString s) {
  s.MakeUpper();
  return s;
}

}  // namespace

void WriteStream(int nStream, const CString& strText, bool bLine) {
  std::string bytes = ToAnsi(strText);
  if (bLine) bytes += "\r\n";
  Output().Add(nStream == 2 ? 2 : 1, bytes);
}

void FlushStreams() { Output().Flush(); }

int CInterpreter::RunCommandLine(const CString& strLine) {
  CCommandLine cmd;
  if (ParseCommandLine(strLine, cmd) && !cmd.astrWords.empty() &&
      (EndsWithNoCase(cmd.astrWords[0], u".bat") || EndsWithNoCase(cmd.astrWords[0], u".cmd"))) {
    CRedirectScope scope;
    if (!scope.Apply(cmd.aRedirections)) return 1;
    return RunBatch(cmd.astrWords[0]);
  }
  m_bEcho = false;
  RunLine(strLine, false);
  return m_nErrorLevel;
}

int CInterpreter::RunBatch(const CString& strPath) {
  int err = 0;
  std::string bytes = ReadWholeFile(strPath, err);
  if (err != 0) {
    WriteStream(2, u"The system cannot find the batch label specified - " + strPath);
    WriteSystemMessage(ErrnoToWin32(err));
    return 1;
  }
  const CStringArray lines = SplitLines(bytes);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (IsLastProgram(lines, i)) {
      // What follows the program only echoes: it is written first, and the
      // program then takes this process's place.
      for (size_t j = i + 1; j < lines.size(); ++j) RunLine(lines[j], true);
      m_bInPlace = true;
      RunLine(lines[i], true);
      m_bInPlace = false;
      break;
    }
    if (!RunLine(lines[i], true)) break;
  }
  return m_nErrorLevel;
}

// A program can take the interpreter's place when nothing after it depends
// on it or shows it ran: the echoing of commands is off, the program's output
// and errors both go to files of its own, and every later line only echoes
// text to where the batch's output goes (or is a comment). The lines after
// it then write the same bytes to the same files whether they run before or
// after it, and the batch's exit code is the program's either way (an echo
// sets none).
bool CInterpreter::IsLastProgram(const CStringArray& lines, size_t nLine) const {
  if (m_bEcho) return false;
  auto parse = [](const CString& strLine, CCommandLine& cmd) {
    CString s = strLine;
    s.TrimLeft(u" \t");
    while (!s.IsEmpty() && s[0] == u'@') {
      s = s.Mid(1);
      s.TrimLeft(u" \t");
    }
    if (s.IsEmpty() || s.Left(2) == u"::") return true;
    return ParseCommandLine(s, cmd) != FALSE;
  };
  // Most lines of a batch are echoes: a line that begins with the word's
  // plain letters parses to a first word that begins with them too.
  {
    CString s = lines[nLine];
    s.TrimLeft(u" \t@");
    if (s.Left(4).CompareNoCase(u"ECHO") == 0) return false;
  }
  CCommandLine program;
  if (!parse(lines[nLine], program) || program.astrWords.empty()) return false;
  const CString strName = Upper(program.astrWords[0]);
  if (strName == u"REM" || strName.Left(4) == u"ECHO" || strName == u"CD" || strName == u"CHDIR" ||
      strName == u"SET" || strName == u"EXIT" || EndsWithNoCase(strName, u".BAT") ||
      EndsWithNoCase(strName, u".CMD")) {
    return false;
  }
  bool bOutput = false, bErrors = false;
  for (const CRedirection& r : program.aRedirections) {
    bOutput = bOutput || r.nStream == 1;
    bErrors = bErrors || r.nStream == 2;
  }
  if (!bOutput || !bErrors) return false;
  for (size_t j = nLine + 1; j < lines.size(); ++j) {
    CCommandLine cmd;
    if (!parse(lines[j], cmd) || !cmd.aRedirections.empty()) return false;
    if (cmd.astrWords.empty()) continue;
    const CString strWord = Upper(cmd.astrWords[0]);
    if (strWord == u"REM") continue;
    if (strWord != u"ECHO") return false;
    CString strArgument = ArgumentText(cmd.strText, 4);
    strArgument.Trim(u" \t");
    if (strArgument.IsEmpty() || strArgument.CompareNoCase(u"ON") == 0 || strArgument.CompareNoCase(u"OFF") == 0) {
      return false;
    }
  }
  return true;
}

bool CInterpreter::RunLine(const CString& strLine, bool bInBatch) {
  CString strCommand = strLine;
  strCommand.TrimLeft(u" \t");
  bool bQuiet = false;
  while (!strCommand.IsEmpty() && strCommand[0] == u'@') {
    bQuiet = true;
    strCommand = strCommand.Mid(1);
    strCommand.TrimLeft(u" \t");
  }
  if (strCommand.IsEmpty() || strCommand.Left(2) == u"::") return true;
  if (bInBatch && m_bEcho && !bQuiet) {
    WriteStream(1, CString());
    WriteStream(1, GetCurrentDirectory() + u">" + strCommand);
  }
  CCommandLine cmd;
  if (!ParseCommandLine(strCommand, cmd)) {
    WriteStream(2, u"The syntax of the command is incorrect.");
    m_nErrorLevel = 1;
    return true;
  }
  if (cmd.astrWords.empty() && cmd.aRedirections.empty()) return true;
  CRedirectScope scope;
  if (!scope.Apply(cmd.aRedirections)) {
    m_nErrorLevel = 1;
    return true;
  }
  bool bStop = false;
  if (!cmd.astrWords.empty()) RunCommand(cmd.strText, cmd.astrWords, bStop);
  return !bStop;
}

void CInterpreter::RunCommand(const CString& strText, const CStringArray& astrWords, bool& bStop) {
  CString strName = Upper(astrWords[0]);
  if (strName == u"REM") return;
  if (strName == u"ECHO" || (strName.Left(4) == u"ECHO" && CString(u".:/(").Find(strName[4]) >= 0)) {
    CString s = strText;
    s.TrimLeft(u" \t");
    // "ECHO." and its kin print their text as it stands, even an empty one.
    if (s.GetLength() > 4 && !IsBlank(s[4]))
      WriteStream(1, s.Mid(5));
    else
      Echo(ArgumentText(strText, 4));
    return;
  }
  if (strName == u"CD" || strName == u"CHDIR") {
    ChangeDirectory(astrWords);
    return;
  }
  if (strName == u"SET") {
    Set(ArgumentText(strText, 3));
    return;
  }
  if (strName == u"EXIT") {
    size_t i = 1;
    if (i < astrWords.size() && Upper(astrWords[i]) == u"/B") ++i;
    if (i < astrWords.size()) m_nErrorLevel = std::atoi(ToAnsi(astrWords[i]).c_str());
    bStop = true;
    return;
  }
  RunProgram(astrWords);
}

void CInterpreter::Echo(const CString& strArgument) {
  CString strTrimmed = strArgument;
  strTrimmed.Trim(u" \t");
  if (strTrimmed.IsEmpty()) {
    WriteStream(1, m_bEcho ? u"ECHO is on." : u"ECHO is off.");
    return;
  }
  if (strTrimmed.CompareNoCase(u"OFF") == 0) {
    m_bEcho = false;
  } else if (strTrimmed.CompareNoCase(u"ON") == 0) {
    m_bEcho = true;
  } else {
    WriteStream(1, strArgument);
  }
}

void CInterpreter::ChangeDirectory(const CStringArray& astrWords) {
  CString strPath;
  for (size_t i = 1; i < astrWords.size(); ++i) {
    if (strPath.IsEmpty() && Upper(astrWords[i]) == u"/D") continue;
    if (!strPath.IsEmpty()) strPath += u' ';
    strPath += astrWords[i];
  }
  if (strPath.IsEmpty()) {
    WriteStream(1, GetCurrentDirectory());
    return;
  }
  if (!SetCurrentDirectory(strPath)) {
    WriteStream(2, u"The system cannot find the path specified.");
    m_nErrorLevel = 1;
  }
}

void CInterpreter::Set(const CString& strArgument) {
  CString s = strArgument;
  s.Trim(u" \t");
  if (s.GetLength() >= 2 && s[0] == u'"' && s[s.GetLength() - 1] == u'"') s = s.Mid(1, s.GetLength() - 2);
  int eq = s.Find(u'=');
  if (eq < 0) {
    // Shows the variables whose names begin with the text.
    CStringArray shown;
    for (char** e = environ; *e; ++e) {
      CString v = FromUtf8(*e);
      if (v.Left(s.GetLength()).CompareNoCase(s) == 0) shown.push_back(v);
    }
    std::sort(shown.begin(), shown.end(), [](const CString& a, const CString& b) { return a.CompareNoCase(b) < 0; });
    for (const CString& v : shown) WriteStream(1, v);
    if (shown.empty()) {
      WriteStream(2, u"Environment variable " + s + u" not defined");
      m_nErrorLevel = 1;
    }
    return;
  }
  CString strName = s.Left(eq);
  CString strValue = s.Mid(eq + 1);
  if (strName.IsEmpty()) {
    WriteStream(2, u"The syntax of the command is incorrect.");
    m_nErrorLevel = 1;
    return;
  }
  if (strValue.IsEmpty())
    UnsetEnv(strName);
  else
    SetEnv(strName, strValue);
}

void CInterpreter::RunProgram(const CStringArray& astrWords) {
  CString strProgram;
  if (!SearchPath(astrWords[0], strProgram)) {
    WriteStream(2, u"'" + astrWords[0] + u"' is not recognized as an internal or external command,");
    WriteStream(2, u"operable program or batch file.");
    m_nErrorLevel = kUnknownProgram;
    return;
  }
  CStringArray astrArgs(astrWords.begin() + 1, astrWords.end());
  Output().Flush();
  if (m_bInPlace) {
    ExecuteInPlace(strProgram, astrArgs);
    WriteSystemMessage(GetLastError());
    m_nErrorLevel = 1;
    return;
  }
  const int nExitCode = RunChild(strProgram, astrArgs);
  if (nExitCode < 0) {
    WriteSystemMessage(GetLastError());
    m_nErrorLevel = 1;
    return;
  }
  m_nErrorLevel = nExitCode;
}

// The child is a copy of this small process that takes the program's place
// as ExecuteInPlace does; a failed start comes back through a pipe that the
// start closes.
int CInterpreter::RunChild(const CString& strProgram, const CStringArray& astrArgs) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    SetLastErrorFromErrno();
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ExecuteInPlace(strProgram, astrArgs);
    const DWORD dwError = GetLastError();
    ssize_t nWritten;
    do {
      nWritten = ::write(fds[1], &dwError, sizeof dwError);
    } while (nWritten < 0 && errno == EINTR);
    ::_exit(127);
  }
  ::close(fds[1]);
  DWORD dwError = 0;
  ssize_t nRead;
  do {
    nRead = ::read(fds[0], &dwError, sizeof dwError);
  } while (nRead < 0 && errno == EINTR);
  ::close(fds[0]);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (nRead == static_cast<ssize_t>(sizeof dwError)) {
    SetLastError(dwError);
    return -1;
  }
  if (r < 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void CInterpreter::ExecuteInPlace(const CString& strProgram, const CStringArray& astrArgs) {
  std::vector<std::string> args;
  args.push_back(ToUtf8(strProgram));
  for (const CString& a : astrArgs) args.push_back(ToUtf8(a));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The program starts as a child of the interpreter would: no signal
  // blocked, the ignored ones at their defaults, nothing open beyond the
  // three streams.
  sigset_t none, old;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, &old);
  std::vector<int> reset;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      signal(sig, SIG_DFL);
      reset.push_back(sig);
    }
  }
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
  ::execve(argv[0], argv.data(), environ);
  const int err = errno;
  for (int sig : reset) signal(sig, SIG_IGN);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  SetLastError(ErrnoToWin32(err));
}
