// credflow-controller: the entry of the KOR CredFlow Controller.
#include <cstdio>
#include <cstring>
#include <string>

#include "log/LogFile.h"
#include "platform/Console.h"
#include "platform/Module.h"
#include "platform/Text.h"
#include "service/ConfigFile.h"
#include "service/ControllerService.h"
#include "service/Startup.h"

namespace {

const char* const kHelpIntro =
    "Usage: credflow-controller [option]\n"
    "The KOR CredFlow Controller: serves the password-filter clients on its port,\n"
    "checks their password changes and forwards new passwords to the agents.\n"
    "\n";

const char* const kHelpFiles =
    "\n"
    "  -h                                           the same as -?\n"
    "  --help                                       this text, on the console\n"
    "\n"
    "The password of -install may be \"-\" or left out: it is then read from\n"
    "standard input, or asked for on the terminal without echo.\n"
    "\n"
    "Without an option the controller runs as the systemd service (started by\n"
    "systemd) and writes \"Error starting Service Control Dispatcher\" otherwise.\n"
    "Everything it does goes to its log; \"-?\" writes the usage there too.\n"
    "\n"
    "Files, beside the program unless the environment says otherwise:\n"
    "  credflow-controller.cfg   start-up options: append, console, logfile,\n"
    "                            port, debug, timeout (read once at the start)\n"
    "  registry.reg              the registry: settings and security keys\n"
    "  retry-list.journal        the retry list (and retry-list.key, its key),\n"
    "                            beside the registry file\n"
    "  KOR CredFlow Logfile.txt  the log, in \"Settings LogfileFolder\" when set\n"
    "  Scripts/                  the site's Perl scripts\n"
    "\n"
    "Environment:\n"
    "  CREDFLOW_REGISTRY         the registry file\n"
    "  CREDFLOW_DATA_DIR         the folder of the retry list and its key\n"
    "  CREDFLOW_UNIT_DIR         where -install writes its unit\n"
    "                            (default /etc/systemd/system)\n"
    "  TEMP                      the scripts' working folder is $TEMP/Tarvox\n"
    "  NTLM_USER_FILE            the accounts of the old-password checks when\n"
    "                            this host is not joined to a domain\n"
    "\n"
    "Exit status: 0, or 1 when -install or -remove failed or the controller did\n"
    "not start (the port taken, a bad credflow-controller.cfg, started without\n"
    "-debug outside systemd); the cause is then on standard error.\n";

int PrintHelp() {
  std::string text = kHelpIntro;
  for (const CString& s : CServiceWrapper::UsageLines()) text += "  " + ToUtf8(s) + "\n";
  text += kHelpFiles;
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // "--help" asks a shell's question: the answer goes to the console, and
  // nothing else runs (no log, no registry).
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return PrintHelp();
  // Before anything else: the password of "-install" leaves the process list.
  CServiceWrapper::TakeCommandLine();
  // A console reader that goes away (the output piped into a program that
  // ends) must not end the controller; the log says the echo is off.
  IgnoreBrokenPipeSignal();
  // The log's console echo is UTF-8.
  UseUtf8Console();
  ReadOptionsAndOpenLog();
  // The service object logs while it is built: the log is open by now.
  CControllerService service(kServiceName, kDisplayName, kDescriptionLine, kNoticeLine);
  // A start-up options file with a malformed value is not run with a
  // guess: the service manager and the shell learn which line it is.
  const CServiceWrapper::Mode mode = service.GetMode();
  const CConfigFile& options = GetConfigFile();
  if ((mode == CServiceWrapper::Mode::kConsole || mode == CServiceWrapper::Mode::kService) &&
      !options.m_astrProblems.empty()) {
    const CString strPath = CConfigFile::GetConfigPath(GetModuleFileName());
    for (const CString& s : options.m_astrProblems) GetMainLog().Write(u"Error .: %s %s", strPath, s);
    const size_t nMore = options.m_astrProblems.size() - 1;
    std::fprintf(stderr, "credflow-controller: %s %s%s\n", ToUtf8(strPath).c_str(),
                 ToUtf8(options.m_astrProblems.front()).c_str(),
                 nMore ? ToUtf8(FormatText(u" (and %u more in the log)", static_cast<DWORD>(nMore))).c_str() : "");
    return 1;
  }
  SetUpEnvironment();
  // A failed install or remove exits 1, for the scripts that run them; so
  // does a start that failed, with its cause on standard error, so that the
  // service manager restarts it and a shell shows why.
  if (service.Start()) return 0;
  const CString strCause = service.GetStartFailure();
  if (!strCause.IsEmpty()) std::fprintf(stderr, "credflow-controller: %s\n", ToUtf8(strCause).c_str());
  return 1;
}
