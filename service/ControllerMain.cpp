// credflow-controller: the entry of the KOR CredFlow Controller.
#include "service/ControllerService.h"
#include "service/Startup.h"

int main() {
  ReadOptionsAndOpenLog();
  // The service object logs while it is built: the log is open by now.
  CControllerService service(kServiceName, kDisplayName, kDescriptionLine, kNoticeLine);
  SetUpEnvironment();
  service.Start();
  return 0;
}
