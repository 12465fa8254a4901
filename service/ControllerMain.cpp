// credflow-controller: the entry of the KOR CredFlow Controller.
#include "platform/Console.h"
#include "service/ControllerService.h"
#include "service/Startup.h"

int main() {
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
  SetUpEnvironment();
  // A failed install or remove exits 1, for the scripts that run them.
  return service.Start() ? 0 : 1;
}
