// A helper program for the tests of helper processes on Windows. Each
// request names what it does: "hangs" never answers, "quits" ends without an
// answer, "talks-too-much" answers 101 bytes, "ends-after" answers and ends
// a moment later; anything else is answered "re:" and the request.
#include <string>
#include <thread>

#include "platform/HelperProcess.h"
#include "platform/Process.h"
#include "platform/Time.h"

int main() {
  return ServeHelperRequests(100, [](const BYTE* p, size_t n, std::vector<BYTE>& reply) {
    const std::string request(reinterpret_cast<const char*>(p), n);
    if (request == "hangs") Sleep(60000);
    if (request == "quits") ExitProcess(0);
    std::string answer = request == "talks-too-much" ? std::string(101, 'x') : "re:" + request;
    if (request == "ends-after") {
      std::thread([] {
        Sleep(100);
        ExitProcess(0);
      }).detach();
    }
    reply.assign(answer.begin(), answer.end());
    return true;
  });
}
