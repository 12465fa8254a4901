// credflow-controller: the entry of the KOR CredFlow Controller.
#include "service/Startup.h"

int main() {
  ReadOptionsAndOpenLog();
  SetUpEnvironment();
  return 0;
}
