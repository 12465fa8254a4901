// credflow-controller: the entry of the KOR CredFlow Controller.
#include "platform/Console.h"
#include "service/ControllerService.h"
#include "service/Startup.h"

int main() {
  // A console reader that goes away (the output piped into a program that
  // ends) must not end the controller; the log says the echo is off.
  IgnoreBrokenPipeSignal();
  ReadOptionsAndOpenLog();
  // The service object logs while it is built: the log is open by now.
  CControllerService service(kServiceName, kDisplayName, kDescriptionLine, kNoticeLine);
  SetUpEnvironment();
  service.Start();
  return 0;
}
