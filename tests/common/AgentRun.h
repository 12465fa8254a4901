// Runs credflow-agent as a separate process, each in a folder of its own:
// its configuration, its key file (mode 0600), its working folder and its
// log. The agent listens on a loopback address on a port the system chooses
// at its first start, and on that same port when it is started again, so
// that a controller's agent table stays valid across a stop. Shared by the
// tests and the benchmarks that start the real agent.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/ChildProcess.h"

class CAgentRun {
 public:
  // strAddress: the loopback address it listens on; keys: the key texts, in
  // the controller's slot order.
  CAgentRun(const std::string& strAddress, const std::vector<std::string>& keys) : m_strAddress(strAddress) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "credflow-agent-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    m_root = tmpl;
    {
      std::ofstream f(m_root / "keys");
      f << "# the controller's keys, slot 0 first\n";
      for (const std::string& k : keys) f << k << "\n";
    }
    fs::permissions(m_root / "keys", fs::perms::owner_read | fs::perms::owner_write);
  }
  ~CAgentRun() {
    Kill();
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
  }
  CAgentRun(const CAgentRun&) = delete;
  CAgentRun& operator=(const CAgentRun&) = delete;

  // An environment variable for the agent and the scripts it runs.
  void SetEnv(const std::string& name, const std::string& value) { m_env[name] = value; }

  // Starts the agent and waits up to the limit for it to listen; false when
  // it did not (its output then tells why).
  bool Start(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    WriteConfig();
    // Output of every start, appended: the log of a stopped agent stays.
    m_pid = SpawnChild({std::string(CREDFLOW_MODULE_DIR) + "/credflow-agent", "--config",
                        (m_root / "credflow-agent.cfg").string(), "--foreground"},
                       ChildEnvironment(m_env, {"NOTIFY_SOCKET", "INVOCATION_ID"}), (m_root / "output.txt").string(),
                       true);
    if (m_pid <= 0) return false;

    const size_t nSeen = m_nListenLines;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string text = OutputText();
      // The port of this start: the last of the "listening on port" lines.
      const std::string kListening = "listening on port ";
      size_t nLines = 0, at = 0, last = std::string::npos;
      while ((at = text.find(kListening, at)) != std::string::npos) {
        ++nLines;
        last = at;
        at += kListening.size();
      }
      if (nLines > nSeen) {
        m_nListenLines = nLines;
        m_nPort = std::atoi(text.c_str() + last + kListening.size());
        return m_nPort > 0;
      }
      if (HasEnded() || std::chrono::steady_clock::now() > deadline) {
        Kill();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // SIGTERM, as an administrator stops it; true when it ended with 0.
  bool Stop(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (m_pid <= 0) return false;
    kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Kill();
    return false;
  }

  void Kill() { KillChild(m_pid); }
  // SIGSTOP and SIGCONT: an agent that hangs with its connections open, and
  // its return.
  void Pause() {
    if (m_pid > 0) kill(m_pid, SIGSTOP);
  }
  void Resume() {
    if (m_pid > 0) kill(m_pid, SIGCONT);
  }
  bool IsRunning() const { return m_pid > 0 && !HasEnded(); }
  pid_t Pid() const { return m_pid; }
  // The port of the next start, when another program held it before.
  void SetPort(int nPort) { m_nPort = nPort; }

  const std::string& Address() const { return m_strAddress; }
  int Port() const { return m_nPort; }
  std::filesystem::path Root() const { return m_root; }
  // What the agent wrote to its console and its log file, every start.
  std::string OutputText() const { return ReadText(m_root / "output.txt"); }
  std::string LogText() const { return OutputText() + ReadText(m_root / "agent.log"); }

  static std::string ReadText(const std::filesystem::path& p) { return ReadFileText(p); }

 private:
  bool HasEnded() const { return ChildHasEnded(m_pid); }

  void WriteConfig() const {
    std::ofstream f(m_root / "credflow-agent.cfg", std::ios::trunc);
    f << "port " << m_nPort << "\n"
      << "address " << m_strAddress << "\n"
      << "allow 127.0.0.0/8\n"
      << "keyfile keys\n"
      << "workdir work\n"
      << "logfile agent.log\n"
      << "perl " << CREDFLOW_PERL_PATH << "\n"
      << "timeout 60\n"
      << "idletimeout 60\n";
  }

  std::string m_strAddress;
  std::filesystem::path m_root;
  std::map<std::string, std::string> m_env;
  pid_t m_pid = -1;
  int m_nPort = 0;
  size_t m_nListenLines = 0;
};
