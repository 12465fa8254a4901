// The forwarding tests' site: the controller in console mode in an install
// tree of its own, credflow-agent processes on loopback holding the same
// keys, the sample main analysis with its agent table naming them, and
// credflow-admin notify --forward as the password-filter client. The test's
// own UNIX common script appends the account and a digest of the password to
// a file of each agent, and echoes the password bare on both its streams, as
// a careless site script would.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <atomic>
#include <functional>
#include <cstdio>
#include <regex>
#include <thread>
#include "tests/common/AgentRun.h"
#include "tests/common/ControllerRun.h"
#include "tests/common/ProofFile.h"
#include "tests/registry/Process.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kKeys = {"Fwd-Key-0ne/2026", "Fwd-Key-Tw0/2026"};
constexpr const char* kProductKey = "HKLM\\SOFTWARE\\Tarvox AG\\KORCredFlow";
constexpr const char* kSettingsKey = "HKLM\\SOFTWARE\\Tarvox AG\\KORCredFlow\\Controller\\Settings";

// It also echoes the password bare on both its streams, as a careless site
// script would.
const std::string kCommonScript = ProofCommonScript(
    "    print \"changed $user to $password\\n\";\n"
    "    print STDERR \"note: $password\\n\";\n");

std::string Utf16Le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

struct CResult {
  int code = -1;
  std::string out, err;
};

class ForwardingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path common = m_run.Root() / "Common_Test.txt";
    std::ofstream(common) << kCommonScript;
    m_run.WriteConfig("console 1\nappend 1\n");
    // The settings first: writing them replaces the registry file, which
    // then receives the keys and the product values through credflow-admin.
    m_run.WriteSettings({"\"Settings m_nVerbose\"=dword:00000001", "\"Settings strCommon2\"=\"" + common.string() + "\"",
                         "\"Settings m_nAgentConnectTimeout\"=dword:00000002"});
    for (size_t i = 0; i < kKeys.size(); ++i) {
      CResult r = Admin({"keys", "set", std::to_string(i)}, kKeys[i] + "\n");
      ASSERT_EQ(r.code, 0) << r.out << r.err;
    }
    SetValue(kProductKey, "Retry-Failed-Connex", 1);
    SetValue(kProductKey, "Retry-Every-Minutes", 1);
    SetValue(kProductKey, "Retry-Give-Up-Hours", 60);
    for (CAgentRun* p : {&m_a, &m_b}) {
      p->SetEnv("CREDFLOW_TEST_ACCOUNTS", Accounts(*p).string());
      ASSERT_TRUE(p->Start()) << p->OutputText();
    }
    UseAgents({&m_a, &m_b});
  }

  CResult Admin(const std::vector<std::string>& args, const std::string& strStdin = std::string()) {
    std::vector<std::string> words = {m_run.Admin().string()};
    words.insert(words.end(), args.begin(), args.end());
    CChild child(words, m_run.Env(), strStdin);
    CResult r;
    r.code = child.Finish(r.out, r.err, 60000);
    return r;
  }
  void SetValue(const char* pszKey, const std::string& name, unsigned value) {
    CResult r = Admin({"reg", "add", pszKey, "/v", name, "/t", "REG_DWORD", "/d", std::to_string(value), "/f"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }

  // The agent table of the main analysis in the module directory: the
  // agents given, each serving every account of every domain.
  struct CTableAgent {
    std::string strAddress;
    int nPort;
    std::string strLabel;
  };
  void UseAgents(const std::vector<const CAgentRun*>& agents) {
    std::vector<CTableAgent> table;
    for (const CAgentRun* p : agents) table.push_back({p->Address(), p->Port(), Label(*p)});
    UseTable(table);
  }
  void UseTable(const std::vector<CTableAgent>& agents) {
    const fs::path file = m_run.Module() / "Scripts" / "Main_Analysis.txt";
    std::istringstream in(CControllerRun::ReadText(file));
    std::string out, line;
    bool bInTable = false;
    while (std::getline(in, line)) {
      if (line == "# --- end of agents ---") bInTable = false;
      if (bInTable) continue;
      out += line + "\n";
      if (line == "# --- agents ---") {
        bInTable = true;
        for (const CTableAgent& a : agents) {
          out += "    [ '" + a.strAddress + "', " + std::to_string(a.nPort) + ", '" + a.strLabel +
                 "', ['*'], ['*'] ],\n";
        }
      }
    }
    std::ofstream(file, std::ios::trunc) << out;
  }
  std::string Label(const CAgentRun& agent) const { return &agent == &m_a ? "Agent A" : "Agent B"; }
  static fs::path Accounts(const CAgentRun& agent) { return agent.Root() / "accounts"; }

  void StartController() {
    m_run.Start({"-debug"});
    m_port = m_run.WaitUntilListening();
    ASSERT_NE(m_port, 0) << m_run.OutputText();
  }
  // Ctrl+C, so that every block is in the log file.
  void StopController() {
    m_run.Signal(SIGINT);
    EXPECT_EQ(m_run.Wait(30s), 0);
  }

  // credflow-admin notify --forward with the password on its standard input.
  int Forward(const std::string& strUser, const std::string& strPassword) {
    CResult r = Admin({"notify", "--port", std::to_string(m_port), "--user", strUser, "--system", "CORP", "--forward",
                       "--timeout", "30"},
                      strPassword + "\n");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return r.code;
  }

  // The account file of the agent holds the line within the limit.
  static bool WaitForAccount(const CAgentRun& agent, const std::string& strUser, const std::string& strPassword,
                             std::chrono::milliseconds limit = 60s) {
    const std::string line = strUser + " " + Md5Hex(strPassword) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (CAgentRun::ReadText(Accounts(agent)).find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  static std::vector<std::string> AccountLines(const CAgentRun& agent) {
    std::istringstream in(CAgentRun::ReadText(Accounts(agent)));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // credflow-admin retry list: the number of entries, -1 when it failed.
  int RetryCount(std::string* pOut = nullptr) {
    CResult r = Admin({"retry", "list"});
    if (pOut) *pOut = r.out + r.err;
    std::smatch m;
    if (r.code != 0 || !std::regex_search(r.out, m, std::regex("Entries \\.\\.\\.: (\\d+)"))) return -1;
    return std::stoi(m[1]);
  }
  bool WaitForRetryCount(int n, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (RetryCount() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  // The console output (this start's) or the log file (every start's)
  // holds the text at least nTimes within the limit. The blocks of the
  // connections and of the retry passes are in the log file; the console
  // has the lines of the main log and the connections' lines as they come.
  bool WaitForConsole(const std::string& text, size_t nTimes = 1, std::chrono::milliseconds limit = 60s) {
    return WaitFor([this] { return m_run.OutputText(); }, text, nTimes, limit);
  }
  bool WaitForLog(const std::string& text, size_t nTimes = 1, std::chrono::milliseconds limit = 60s) {
    return WaitFor([this] { return m_run.LogText(); }, text, nTimes, limit);
  }
  static bool WaitFor(const std::function<std::string()>& read, const std::string& text, size_t nTimes,
                      std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Count(read(), text) < nTimes) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(25ms);
    }
    return true;
  }

  // No password, bare or as the main analysis quotes it, in UTF-8 or
  // UTF-16, in any file of the controller's tree (log, console output,
  // registry, retry file, TEMP) or of the agents'.
  void ExpectNoPasswordAnywhere(const std::vector<std::string>& passwords) {
    std::string all = m_run.AllFilesText();
    std::vector<const CAgentRun*> agents = {&m_a, &m_b};
    agents.insert(agents.end(), m_extraAgents.begin(), m_extraAgents.end());
    for (const CAgentRun* p : agents) {
      for (auto& e : fs::recursive_directory_iterator(p->Root())) {
        if (e.is_regular_file()) all += CAgentRun::ReadText(e.path());
      }
    }
    ASSERT_FALSE(all.empty());
    for (const std::string& pw : passwords) {
      std::string quoted = std::regex_replace(pw, std::regex(R"(([\\']))"), "\\$1");
      for (const std::string& form : {pw, quoted, Utf16Le(pw), Utf16Le(quoted)}) {
        EXPECT_EQ(all.find(form), std::string::npos) << "found: " << pw;
      }
    }
  }

  CControllerRun m_run;
  CAgentRun m_a{"127.0.0.1", kKeys};
  CAgentRun m_b{"127.0.0.2", kKeys};
  // Agents of a test's own, whose files are searched for passwords too.
  std::vector<const CAgentRun*> m_extraAgents;
  int m_port = 0;
};

}  // namespace
