// Runs the controller as a user would, each run in a folder of its own: the
// executable is copied into a fresh module directory there, with its own
// registry file and TEMP, and it listens on a port the system chooses, so
// that runs of parallel tests never meet. Shared by the tests and the
// benchmarks that start the real program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/ChildProcess.h"

namespace fs = std::filesystem;

class CControllerRun {
 public:
  // strModuleName: the module directory's own name below the run's folder.
  explicit CControllerRun(const std::string& strModuleName = "Controller") {
    std::string tmpl = (fs::temp_directory_path() / "credflow-controller-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    m_root = tmpl;
    // A run folder that cannot be laid out completely is not left behind.
    try {
      m_module = m_root / strModuleName;
      fs::create_directories(m_module);
      fs::create_directories(m_root / "temp");
      fs::copy_file(fs::path(CREDFLOW_MODULE_DIR) / "credflow-controller", Executable());
      // The rest of the install tree the running controller uses: the command
      // interpreter, the old-password check, the administration tool, Perl,
      // the database initialisation script it runs at its start, and the
      // sample site's main analysis and UNIX common script.
      for (const char* pszProgram : {"credflow-cmd", "credflow-ntlm", "credflow-admin"})
        fs::copy_file(fs::path(CREDFLOW_MODULE_DIR) / pszProgram, m_module / pszProgram);
      fs::create_directories(m_module / "Scripts");
      for (const char* pszScript : {"DefineDatabase.txt", "Main_Analysis.txt", "Common_UNIX.txt"})
        fs::copy_file(fs::path(CREDFLOW_MODULE_DIR) / "Scripts" / pszScript, m_module / "Scripts" / pszScript);
      fs::create_directories(m_root / "KOR Perl" / "bin");
      fs::create_symlink(CREDFLOW_PERL_PATH, m_root / "KOR Perl" / "bin" / "TarvoxPerl");
    } catch (...) {
      std::error_code ec;
      fs::remove_all(m_root, ec);
      throw;
    }
    m_env["CREDFLOW_REGISTRY"] = (m_module / "registry.reg").string();
    m_env["TEMP"] = (m_root / "temp").string();
    WriteConfig("");
  }
  ~CControllerRun() {
    Kill();
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }
  CControllerRun(const CControllerRun&) = delete;
  CControllerRun& operator=(const CControllerRun&) = delete;

  fs::path Root() const { return m_root; }
  fs::path Module() const { return m_module; }
  fs::path Executable() const { return m_module / "credflow-controller"; }
  // The copy of credflow-admin in the module directory.
  fs::path Admin() const { return m_module / "credflow-admin"; }
  void SetEnv(const std::string& name, const std::string& value) { m_env[name] = value; }
  // The variables this run sets for its programs (CREDFLOW_REGISTRY, TEMP,
  // ...), for starting credflow-admin against the same registry file.
  const std::map<std::string, std::string>& Env() const { return m_env; }
  // A start-up configuration file beside the executable. It starts with
  // "port 0", so that the listener of every run takes a free port of its
  // own; a "port" line in text overrides it.
  void WriteConfig(const std::string& text) const {
    std::ofstream(m_module / "credflow-controller.cfg") << "port 0\n" << text;
  }

  // The controller's settings, as the registry file of this run holds them:
  // one line per value ("\"Settings m_nVerbose\"=dword:00000001"). The file
  // is written beside and renamed, so that a running controller, which
  // reads it at every use, sees the old settings or the new ones. The
  // registry's own lock is held meanwhile, as its writers hold it: a
  // controller that records a value of its own (its log file, the retry
  // status) reads, changes and writes the file back under that lock, and
  // would otherwise put back the settings it read before these.
  void WriteSettings(const std::vector<std::string>& lines) const {
    const fs::path file = m_module / "registry.reg";
    const fs::path tmp = m_module / "registry.reg.new";
    const int lock = ::open((m_module / "registry.reg.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) std::abort();
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << "Windows Registry Editor Version 5.00\r\n\r\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvox AG\\KORCredFlow\\Controller\\Settings]\r\n";
      for (const std::string& line : lines) f << line << "\r\n";
    }
    fs::rename(tmp, file);
    ::close(lock);
  }

  // Starts the program with the arguments; its output goes to a file.
  void Start(const std::vector<std::string>& args) { StartWithStdout(args, -1); }
  // Starts the program with its standard output into a pipe, as a shell
  // pipeline gives it ("credflow-controller -debug | head -1"); its error
  // stream still goes to the file. Returns the pipe's reading end, which the
  // caller closes; -1 when the pipe could not be made.
  int StartPiped(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    StartWithStdout(args, fds[1]);
    close(fds[1]);
    return fds[0];
  }

 private:
  void StartWithStdout(const std::vector<std::string>& args, int nStdout) {
    std::vector<std::string> words = {Executable().string()};
    words.insert(words.end(), args.begin(), args.end());
    // The test's own environment, less what would make the program think
    // systemd started it, plus this run's variables.
    m_pid = SpawnChild(std::move(words), ChildEnvironment(m_env, {"NOTIFY_SOCKET", "INVOCATION_ID", "CREDFLOW_UNIT_DIR"}),
                       Output().string(), false, nStdout);
  }

 public:

  // Waits up to the time limit for the program to end; its exit status, or
  // -1 when it was still running (it is then killed) or ended by a signal.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_pid > 0) {
      int status = 0;
      pid_t r = waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) {
        m_pid = -1;
        m_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        Kill();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  // The TCP port the running program listens on: its socket descriptors
  // matched against the kernel's table of listening sockets. 0 when it has
  // none (yet).
  int ListeningPort() const {
    if (m_pid <= 0) return 0;
    std::set<std::string> inodes;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(m_pid) + "/fd", ec)) {
      std::string target = fs::read_symlink(e.path(), ec).string();
      if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode)) return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    }
    return 0;
  }
  // Waits up to the limit for the program to listen (its start-up runs the
  // database initialisation first, which takes a while on a loaded machine);
  // the port, or 0 when it did not listen in time or ended.
  int WaitUntilListening(std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int port = ListeningPort();
      if (port != 0) return port;
      if (HasEnded()) return 0;
      if (std::chrono::steady_clock::now() > deadline) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Start, then Wait; the output.
  int Run(const std::vector<std::string>& args) {
    Start(args);
    return Wait();
  }

  // Waits up to the limit for the program's output to hold the text; true
  // when it does. *pOutput gets the output as last read.
  bool WaitForOutput(const std::string& text, std::string* pOutput,
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      *pOutput = OutputText();
      if (pOutput->find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  // True when the program ended (it is left to Wait to collect), or was
  // never started.
  bool HasEnded() const { return ChildHasEnded(m_pid); }

  void Signal(int sig) const {
    if (m_pid > 0) kill(m_pid, sig);
  }
  int TermSignal() const { return m_signal; }
  pid_t Pid() const { return m_pid; }

  fs::path Output() const { return m_root / "output.txt"; }
  std::string OutputText() const { return ReadText(Output()); }

  static std::string ReadText(const fs::path& p) { return ReadFileText(p); }

  // Puts strRows (lines of "[ address, port, label, domains, users ],") in
  // the place of the agent table of the install tree's main analysis, which
  // stands between "# --- agents ---" and "# --- end of agents ---".
  void UseAgentTable(const std::string& strRows) const {
    const fs::path file = m_module / "Scripts" / "Main_Analysis.txt";
    std::istringstream in(ReadText(file));
    std::string out, line;
    bool bInTable = false;
    while (std::getline(in, line)) {
      if (line == "# --- end of agents ---") bInTable = false;
      if (bInTable) continue;
      out += line + "\n";
      if (line == "# --- agents ---") {
        bInTable = true;
        out += strRows;
      }
    }
    std::ofstream(file, std::ios::trunc) << out;
  }

  // The text of every file below the run's folder, joined: what the
  // programs wrote, less the programs of the install tree and the link to
  // Perl.
  std::string AllFilesText() const {
    std::string all;
    for (auto& e : fs::recursive_directory_iterator(m_root)) {
      if (e.is_symlink() || !e.is_regular_file()) continue;
      if ((e.status().permissions() & fs::perms::owner_exec) != fs::perms::none) continue;
      all += ReadText(e.path());
    }
    return all;
  }

  // The log file the program wrote into its module directory (the
  // date-stamped one, "KOR CredFlow Logfile <date>.txt").
  std::string LogText() const {
    std::string all;
    for (auto& e : fs::directory_iterator(m_module)) {
      if (e.path().filename().string().rfind("KOR CredFlow Logfile", 0) == 0) all += ReadText(e.path());
    }
    return all;
  }

 private:
  void Kill() { KillChild(m_pid); }

  fs::path m_root;
  fs::path m_module;
  std::map<std::string, std::string> m_env;
  pid_t m_pid = -1;
  int m_signal = 0;
};
