// CControllerService::Run in console mode, in this process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "service/ControllerService.h"

namespace {

// A stop requested before the run reached the running state (Ctrl+C while
// the server starts) is not lost: the run stops instead of waiting for a
// second request.
TEST(ControllerServiceRun, StopBeforeRunningEndsTheRun) {
  const auto dir = std::filesystem::temp_directory_path() / ("credflow-run-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "temp");
  setenv("CREDFLOW_REGISTRY", (dir / "registry.reg").c_str(), 1);
  const char* pszTemp = std::getenv("TEMP");
  const std::string strSavedTemp = pszTemp ? pszTemp : "";
  setenv("TEMP", (dir / "temp").c_str(), 1);
  {
    CControllerService service(u"KOR CredFlow Controller", u"Display", u"Description", u"Notice");
    service.ParseCommandLine(u"ctl -debug");
    service.Stop();
    auto run = std::async(std::launch::async, [&service] { service.Run(); });
    const bool ended = run.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) service.Stop();  // release the run, so the test can end
    run.wait();
    EXPECT_TRUE(ended);
    EXPECT_EQ(service.GetStatus().dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(service.GetRunState(), CServiceWrapper::kRunStateStopping);
  }
  if (pszTemp) setenv("TEMP", strSavedTemp.c_str(), 1);
  else unsetenv("TEMP");
  std::filesystem::remove_all(dir);
}

}  // namespace
