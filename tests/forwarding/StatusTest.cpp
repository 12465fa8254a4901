// credflow-admin status and the metrics file against a known sequence of
// requests, deliveries and failures, with the controller running, stopped
// and killed. The metrics file is read with the Prometheus client's own
// text-format parser.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/AgentRun.h"
#include "tests/common/ControllerRun.h"
#include "tests/registry/Process.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kKeys = {"Status-Key-0ne/2027"};
const char* const kPython = "/usr/bin/python3";

const char* const kRecordingScript = R"(use strict;
use warnings;
sub ChangePassword {
    my ($user, $password) = @_;
    print "{{OK Password changed for $user\n";
    return 1;
}
)";

// Reads `status --json` (argv[1]) and the metrics file (argv[2]) with the
// parser of the Prometheus client; prints the status's figures one a line,
// then "metrics match" or what differs.
const char* const kChecker = R"(import json, sys
from prometheus_client.parser import text_string_to_metric_families
status = json.load(open(sys.argv[1]))
samples = {}
for family in text_string_to_metric_families(open(sys.argv[2]).read()):
    for s in family.samples:
        samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
def metric(name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))))
wrong = []
def same(what, value, expected):
    if value != expected:
        wrong.append("%s: metrics %r, status %r" % (what, value, expected))
for kind in sorted(status["requests"]):
    for result in ("accepted", "rejected"):
        n = status["requests"][kind][result]
        if n:
            print("requests %s %s %d" % (kind, result, n))
        same("requests " + kind + " " + result, metric("credflow_requests_total", kind=kind, result=result), n)
for result, n in sorted(status["connections"].items()):
    print("connections %s %d" % (result, n))
    same("connections " + result, metric("credflow_connections_total", result=result), n)
print("retry entries %d" % status["retry"]["entries"])
same("retry entries", metric("credflow_retry_entries"), status["retry"]["entries"])
same("retry oldest", metric("credflow_retry_oldest_entry_timestamp_seconds"), status["retry"]["oldest"])
for a in status["agents"]:
    print("agent %s %s delivered %d failed %d in a row %d %s" % (a["agent"], a["label"], a["delivered"], a["failed"],
          a["consecutive_failures"], "failure text" if a["last_failure_text"] else "no failure text"))
    same("delivered", metric("credflow_agent_deliveries_total", agent=a["agent"], result="delivered"), a["delivered"])
    same("failed", metric("credflow_agent_deliveries_total", agent=a["agent"], result="failed"), a["failed"])
    same("in a row", metric("credflow_agent_consecutive_failures", agent=a["agent"]), a["consecutive_failures"])
    same("last success", metric("credflow_agent_last_success_timestamp_seconds", agent=a["agent"]), a["last_success"])
same("up", metric("credflow_up"), 1 if status["state"] != "stopped" else 0)
same("start", metric("credflow_start_time_seconds"), status["started"])
print("metrics match" if not wrong else "metrics differ: " + "; ".join(wrong))
)";

struct CResultOf {
  int code = -1;
  std::string out, err;
};

class ControllerStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system((std::string(kPython) + " -c 'import prometheus_client' 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "python3-prometheus-client is not installed";
    const fs::path common = m_run.Root() / "Common_Test.txt";
    std::ofstream(common) << kRecordingScript;
    m_run.WriteConfig("append 1\n");
    m_run.WriteSettings({"\"Settings m_bValidation\"=dword:00000001", "\"Settings strAllowedClients\"=\"127.0.0.1\"",
                         "\"Settings strCommon2\"=\"" + common.string() + "\"",
                         "\"Settings m_nAgentConnectTimeout\"=dword:00000002",
                         "\"Settings strMetricsFile\"=\"" + Metrics().string() + "\""});
    Admin({"keys", "set", "0"}, kKeys[0] + "\n");
    Admin({"reg", "add", "HKLM\\SOFTWARE\\Tarvox AG\\KORCredFlow", "/v", "Retry-Every-Minutes", "/t", "REG_DWORD",
           "/d", "60", "/f"});
    Admin({"reg", "add", "HKLM\\SOFTWARE\\Tarvox AG\\KORCredFlow", "/v", "Retry-Give-Up-Hours", "/t", "REG_DWORD",
           "/d", "600", "/f"});
    fs::copy_file(fs::path(CREDFLOW_MODULE_DIR) / "Scripts" / "Pwd_Validation.txt",
                  m_run.Module() / "Scripts" / "Pwd_Validation.txt");
    ASSERT_TRUE(m_up.Start()) << m_up.OutputText();
    // An agent that is never started: every delivery to it fails.
    const fs::path main = m_run.Module() / "Scripts" / "Main_Analysis.txt";
    std::string text = CControllerRun::ReadText(main);
    const std::string kStart = "# --- agents ---\n";
    text.insert(text.find(kStart) + kStart.size(),
                "    [ '127.0.0.1', " + std::to_string(m_up.Port()) + ", 'Up', ['*'], ['*'] ],\n"
                "    [ '127.0.0.2', " + std::to_string(m_up.Port()) + ", 'Down', ['*'], ['*'] ],\n");
    std::ofstream(main, std::ios::trunc) << text;
  }

  fs::path Metrics() const { return m_run.Root() / "credflow.prom"; }

  CResultOf Admin(const std::vector<std::string>& args, const std::string& strStdin = std::string()) {
    std::vector<std::string> words = {m_run.Admin().string()};
    words.insert(words.end(), args.begin(), args.end());
    CChild child(words, m_run.Env(), strStdin);
    CResultOf r;
    r.code = child.Finish(r.out, r.err, 60000);
    return r;
  }
  void Start() {
    m_run.Start({"-debug"});
    m_nPort = m_run.WaitUntilListening();
    ASSERT_NE(m_nPort, 0) << m_run.OutputText();
  }
  CResultOf Notify(const std::vector<std::string>& options, const std::string& strPassword) {
    std::vector<std::string> args = {"notify", "--port", std::to_string(m_nPort), "--user", "alice", "--system", "CORP"};
    args.insert(args.end(), options.begin(), options.end());
    return Admin(args, strPassword + "\n");
  }
  // The status's figures and the metrics file's verdict.
  std::string Figures() {
    const CResultOf json = Admin({"status", "--json"});
    std::ofstream(m_run.Root() / "status.json", std::ios::trunc) << json.out;
    CChild child({kPython, "-c", kChecker, (m_run.Root() / "status.json").string(), Metrics().string()}, {});
    std::string out, err;
    child.Finish(out, err, 60000);
    return out + err;
  }
  bool WaitForStatus(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (Admin({"status"}).out.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  CControllerRun m_run;
  CAgentRun m_up{"127.0.0.1", kKeys};
  int m_nPort = 0;
};

TEST_F(ControllerStatus, FiguresFollowTheRequestsAndDeliveriesInTheStatusAndTheMetrics) {
  Start();
  // The first status is written once the database script has run.
  ASSERT_TRUE(WaitForStatus(": running (pid ")) << Admin({"status"}).out;
  CResultOf r = Admin({"status"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(": running (pid " + std::to_string(m_run.Pid()) + ", running, listening on 0.0.0.0:" +
                       std::to_string(m_nPort) + ")\n"),
            std::string::npos)
      << r.out;

  // A second controller that cannot take the port leaves the status as it
  // is, even when it shares the data folder.
  {
    CControllerRun second;
    second.WriteConfig("port " + std::to_string(m_nPort) + "\n");
    second.SetEnv("CREDFLOW_DATA_DIR", m_run.Module().string());
    EXPECT_EQ(second.Run({"-debug"}), 1);
  }
  r = Admin({"status"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find(": running (pid " + std::to_string(m_run.Pid())), std::string::npos) << r.out;

  EXPECT_EQ(Notify({}, "Any-Passw0rd").code, 0);                               // no check, accepted
  EXPECT_EQ(Notify({"--validate-new"}, "short").code, 1);                      // the policy refuses it
  EXPECT_EQ(Notify({"--validate-new", "--forward"}, "G00d-Passw0rd!").code, 0);  // Up delivered, Down failed
  EXPECT_EQ(Notify({"--source", "127.0.0.3"}, "Any-Passw0rd").code, 1);       // not allowed
  ASSERT_TRUE(WaitForStatus("Retry list ....: 1 entries")) << Admin({"status"}).out;

  // The deliveries follow the reply, and the request counts reach the
  // status file at its next periodic write: the figures are read until
  // they are complete (each only grows, so a wrong one stays wrong).
  const std::string up = "127.0.0.1:" + std::to_string(m_up.Port());
  const std::string down = "127.0.0.2:" + std::to_string(m_up.Port());
  const std::string expected =
      "requests no_check accepted 1\n"
      "requests not_allowed rejected 1\n"
      "requests validate_new accepted 1\n"
      "requests validate_new rejected 1\n"
      "connections accepted 4\n"
      "connections turned_away 0\n"
      "retry entries 1\n"
      "agent " + up + " Up delivered 1 failed 0 in a row 0 no failure text\n"
      "agent " + down + " Down delivered 0 failed 1 in a row 1 failure text\n"
      "metrics match\n";
  std::string figures = Figures();
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       figures != expected && std::chrono::steady_clock::now() < deadline; figures = Figures())
    std::this_thread::sleep_for(200ms);
  EXPECT_EQ(figures, expected);
  r = Admin({"status"});
  EXPECT_NE(r.out.find("Agent .........: " + down + " (Down): 0 delivered, 1 failed, 1 failed in a row\n"),
            std::string::npos)
      << r.out;
  // The metrics file is for other accounts' programs; it holds no secret.
  EXPECT_EQ(fs::status(Metrics()).permissions() & fs::perms::others_read, fs::perms::others_read);
  EXPECT_EQ(m_run.AllFilesText().find("G00d-Passw0rd!"), std::string::npos);

  // Stopped: the last status says so, and the metrics that it is down.
  m_run.Signal(SIGINT);
  ASSERT_EQ(m_run.Wait(30s), 0);
  r = Admin({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find(": not running (stopped at "), std::string::npos) << r.out;
  EXPECT_NE(CControllerRun::ReadText(Metrics()).find("\ncredflow_up 0\n"), std::string::npos);
  EXPECT_NE(Figures().find("metrics match\n"), std::string::npos);

  // Killed: the status file still says it runs, but its process is gone.
  Start();
  ASSERT_TRUE(WaitForStatus(": running (pid " + std::to_string(m_run.Pid())));
  const pid_t pid = m_run.Pid();
  m_run.Signal(SIGKILL);
  m_run.Wait(30s);
  r = Admin({"status", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("{\"running\":false,\"reason\":\"process " + std::to_string(pid) +
                       " has ended without a stop: killed or crashed"),
            std::string::npos)
      << r.out;
  // Counters start again with the new process.
  EXPECT_NE(r.out.find("\"connections\":{\"accepted\":0,"), std::string::npos) << r.out;
}

}  // namespace
