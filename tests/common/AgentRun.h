// Runs credflow-agent as a separate process, each in a folder of its own:
// its configuration, its key file (mode 0600), its working folder and its
// log. The agent listens on a loopback address on a port the system chooses
// at its first start, and on that same port when it is started again, so
// that a controller's agent table stays valid across a stop. Shared by the
// tests and the benchmarks that start the real agent.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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
    std::vector<std::string> words = {std::string(CREDFLOW_MODULE_DIR) + "/credflow-agent", "--config",
                                      (m_root / "credflow-agent.cfg").string(), "--foreground"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      std::string name = v.substr(0, v.find('='));
      if (name == "NOTIFY_SOCKET" || name == "INVOCATION_ID" || m_env.count(name)) continue;
      envText.push_back(v);
    }
    for (auto& [k, v] : m_env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Output of every start, appended: the log of a stopped agent stays.
    const std::string out = (m_root / "output.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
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

  void Kill() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      int status;
      waitpid(m_pid, &status, 0);
      m_pid = -1;
    }
  }

  const std::string& Address() const { return m_strAddress; }
  int Port() const { return m_nPort; }
  std::filesystem::path Root() const { return m_root; }
  // What the agent wrote to its console and its log file, every start.
  std::string OutputText() const { return ReadText(m_root / "output.txt"); }
  std::string LogText() const { return OutputText() + ReadText(m_root / "agent.log"); }

  static std::string ReadText(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  bool HasEnded() const {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid == m_pid;
  }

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
