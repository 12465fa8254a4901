// A domain controller of a test's own, for the old-password checks as a site
// runs them: the NTLM mechanism asks winbind, winbind asks the domain. It is
// Samba's AD domain controller (Debian packages samba-ad-dc,
// samba-ad-provision, libnss-wrapper), run with winbind as its only service,
// in a network namespace of its own that has nothing but loopback.
//
// Provisioning takes several seconds, so it is done once into a template
// folder (CREDFLOW_DC_TEMPLATE, else the build tree's "dc-template"), under a
// lock so that parallel tests wait for the one that provisions; every
// instance is a copy of the template in a fresh folder below /tmp. The
// instance's process is started by Start and ended by Stop (or the
// destructor) through its process id, its children with it; its standard
// input is a pipe held by this process, so that it also ends when the test
// process dies, and --maximum-runtime bounds it in any case.
//
// The programs that check (credflow-ntlm, and everything started with
// Environment()) reach winbind's socket in the instance's folder through the
// client library's test hook, which it honours while nss_wrapper is
// preloaded.
//
// Shared by the tests and the benchmarks. Needs root (network namespaces).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/ChildProcess.h"

class CDomainController {
 public:
  // The domain: NetBIOS name, DNS name.
  static constexpr const char* kDomain = "CORP";
  static constexpr const char* kDnsDomain = "corp.credflow.test";
  // The password every account of the template has.
  static constexpr const char* kPassword = "0ld-Secret";
  // The template's accounts besides the administrator: alice (a plain
  // account), chloe (a password beyond ASCII), and one account in each
  // state the domain refuses a logon for: disabled, expired (the account),
  // mustchange (its password at the next logon), pwexpired (its password)
  // and locked (out).
  static constexpr const char* kNonAsciiPassword = "P\xC3\xA4ssw\xC3\xB6rd\xE2\x82\xAC";
  static constexpr const char* kDisabled = "disabled";
  static constexpr const char* kExpired = "expired";
  static constexpr const char* kMustChange = "mustchange";
  static constexpr const char* kPasswordExpired = "pwexpired";
  // Locked out by Start, with one wrong password (its limit), for 69 days.
  static constexpr const char* kLockedOut = "locked";

  // Why no domain controller can run on this host, or "" when one can.
  static std::string Missing() {
    for (const char* pszProgram : {"/usr/sbin/samba", "/usr/bin/samba-tool", "/usr/bin/wbinfo", "/usr/bin/unshare"}) {
      if (access(pszProgram, X_OK) != 0)
        return std::string(pszProgram) +
               " is missing (Debian packages samba-ad-dc, samba-ad-provision, libnss-wrapper: ./test.sh deps)";
    }
    if (NssWrapper().empty()) return "libnss_wrapper.so is missing (Debian package libnss-wrapper)";
    return "";
  }
  // Whether this process may make network namespaces (root).
  static bool CanMakeNamespaces() {
    return RunQuiet({"/usr/bin/unshare", "--net", "/bin/true"}, std::chrono::seconds(30)) == 0;
  }

  // A fresh copy of the template (provisioned first when there is none);
  // not running yet. Error() tells what failed when Ready() is false.
  CDomainController() {
    // Below /tmp whatever TMPDIR says: the longest socket path below the
    // folder must stay within the 108 bytes of a socket address.
    std::string tmpl = "/tmp/credflow-dc-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      m_strError = "no folder for the domain controller";
      return;
    }
    m_dir = tmpl;
    const std::filesystem::path source = TemplateFolder();
    if (!EnsureTemplate(source, m_strError)) return;
    std::error_code ec;
    std::filesystem::copy(source / "dc", m_dir / "dc",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
    if (ec) {
      m_strError = "copying the template: " + ec.message();
      return;
    }
    // Only smb.conf holds the template's own path.
    MovePaths(Config(), source / "dc", m_dir / "dc");
    std::ofstream(m_dir / "passwd") << "root:x:0:0:root:/root:/bin/sh\n";
    std::ofstream(m_dir / "group") << "root:x:0:\n";
    // What ThreadSanitizer is to leave alone in the preloaded library, which
    // is not built for it: at its unloading it unlocks its own global mutex
    // in a way the runtime takes for an unlock of an unlocked mutex.
    std::ofstream(m_dir / "tsan.supp") << "race:libnss_wrapper.so\nmutex:libnss_wrapper.so\n"
                                       << "race:_dl_call_fini\nmutex:_dl_call_fini\n";
    m_bReady = true;
  }
  ~CDomainController() {
    RestoreEnvironment();
    StopSync(SIGKILL);
    Stop();
    // The GPG agent that making and using the key started.
    if (!m_extraEnv.empty())
      Run({"/usr/bin/gpgconf", "--kill", "all"}, InstanceEnvironment(), "/dev/null", std::chrono::seconds(30));
    std::error_code ec;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
  }
  CDomainController(const CDomainController&) = delete;
  CDomainController& operator=(const CDomainController&) = delete;

  bool Ready() const { return m_bReady; }
  const std::string& Error() const { return m_strError; }
  std::filesystem::path Folder() const { return m_dir; }
  pid_t Pid() const { return m_pid; }

  // The variables a program needs to reach this domain controller's winbind.
  std::map<std::string, std::string> Environment() const {
    auto append = [](const char* pszName, const std::string& strMore) {
      const char* psz = std::getenv(pszName);
      return psz && *psz ? std::string(psz) + ":" + strMore : strMore;
    };
    return {
        {"LD_PRELOAD", NssWrapper()},
        {"NSS_WRAPPER_PASSWD", (m_dir / "passwd").string()},
        {"NSS_WRAPPER_GROUP", (m_dir / "group").string()},
        {"NSS_WRAPPER_DISABLE_DEEPBIND", "1"},
        {"SELFTEST_WINBINDD_SOCKET_DIR", (m_dir / "dc" / "winbindd").string()},
        // The sanitizer runtimes of the project's own programs come after the
        // preloaded library.
        {"ASAN_OPTIONS", append("ASAN_OPTIONS", "verify_asan_link_order=0")},
        {"TSAN_OPTIONS", append("TSAN_OPTIONS", "suppressions=" + (m_dir / "tsan.supp").string())},
    };
  }
  // Puts Environment() into this process's environment, for the programs it
  // starts from now on (the old-password helpers keep the one they started
  // with), until RestoreEnvironment.
  void ApplyEnvironment() {
    for (const auto& [name, value] : Environment()) {
      const char* psz = std::getenv(name.c_str());
      m_saved.emplace_back(name, psz ? std::optional<std::string>(psz) : std::nullopt);
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  void RestoreEnvironment() {
    for (const auto& [name, value] : m_saved) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    m_saved.clear();
  }

  // Starts the domain controller and waits until winbind answers for the
  // domain; false (with Error()) when it did not within the time limit.
  bool Start(std::chrono::seconds maximumRuntime = std::chrono::seconds(900)) {
    if (!m_bReady || m_pid > 0) return m_pid > 0;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Fail("no pipe");
    const std::string strRuntime = std::to_string(maximumRuntime.count());
    std::vector<std::string> args = {"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c",
                                     "ip link set lo up && exec samba -s \"$1\" -i --maximum-runtime=\"$2\"", "sh",
                                     Config().string(), strRuntime};
    m_pid = Spawn(args, InstanceEnvironment(), fds[0], (m_dir / "samba.log").string(), true);
    close(fds[0]);
    if (m_pid <= 0) {
      close(fds[1]);
      return Fail("samba could not be started");
    }
    m_nStdin = fds[1];
    // Ready when winbind knows the domain.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Wbinfo({"--domain-info", kDomain}) == 0) {
        // The logon that locks the account out fails, as it should.
        Wbinfo({"--authenticate", std::string(kDomain) + "\\" + kLockedOut + "%" + "0ld-Wrong"});
        return true;
      }
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        close(m_nStdin);
        m_nStdin = -1;
        return Fail("samba ended at its start:\n" + Logs());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Stop();
    return Fail("winbind did not answer within 60 seconds:\n" + Logs());
  }

  // Ends the domain controller and every process it started, and waits for
  // them; nothing of it runs afterwards.
  void Stop() {
    if (m_pid <= 0) return;
    const std::vector<std::pair<pid_t, std::string>> family = Descendants(m_pid);
    kill(m_pid, SIGTERM);
    close(m_nStdin);
    m_nStdin = -1;
    if (!WaitFor(m_pid, std::chrono::seconds(15))) {
      kill(m_pid, SIGKILL);
      WaitFor(m_pid, std::chrono::seconds(15));
    }
    m_pid = -1;
    // Children the root process did not take with it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const auto& [pid, start] : family) {
      while (StartTime(pid) == start) {
        if (std::chrono::steady_clock::now() > deadline) kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  // The processes whose command line names this instance's folder.
  std::vector<pid_t> ProcessesLeft() const {
    std::vector<pid_t> pids;
    const std::string strFolder = m_dir.string();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (ReadText(e.path() / "cmdline").find(strFolder) != std::string::npos) pids.push_back(std::stoi(name));
    }
    return pids;
  }

  // samba-tool on this instance's database (running or not); its exit status.
  int SambaTool(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/unshare", "--net", "--", "/usr/bin/samba-tool"});
    args.insert(args.end(), {"-s", Config().string()});
    return Run(args, InstanceEnvironment(), (m_dir / "samba-tool.log").string(), std::chrono::seconds(120));
  }
  // An administrator's reset of the account's password.
  bool SetPassword(const std::string& strUser, const std::string& strPassword) const {
    return SambaTool({"user", "setpassword", strUser, "--newpassword=" + strPassword}) == 0;
  }

  // --- Password changes followed by samba-tool user syncpasswords ---
  //
  // PrepareSync (before Start) makes this instance a domain controller that
  // keeps every new password enciphered for a GPG key of its own (GNUPGHOME
  // in its folder, no passphrase), runs the check password script given,
  // and serves LDAP (for syncpasswords, through its privileged socket) and
  // Kerberos (kpasswd, for a user's own change over the network) besides
  // winbind. Samba runs the check password script only while the domain's
  // complexity rule is on; the script then stands in for that rule, and
  // only the minimum length (0 here) still applies.
  //
  // The checks of a change made over the network run inside the domain
  // controller's network namespace: JoinNetwork moves this process there
  // (call it from the main thread before any other thread is made), so that
  // the controller and agents a test starts afterwards share its loopback.
  // Why no such domain controller can run here, or "" when one can.
  static std::string MissingForSync() {
    for (const char* pszProgram : {"/usr/bin/gpg", "/usr/bin/kpasswd", "/usr/bin/nsenter"}) {
      if (access(pszProgram, X_OK) != 0)
        return std::string(pszProgram) + " is missing (Debian packages gnupg, krb5-user, util-linux: ./test.sh deps)";
    }
    if (access("/usr/lib/python3/dist-packages/gpg", F_OK) != 0)
      return "python3-gpg is missing (Debian package python3-gpg: ./test.sh deps)";
    return Missing();
  }
  bool PrepareSync(const std::string& strCheckScript) {
    namespace fs = std::filesystem;
    if (!m_bReady) return false;
    const fs::path home = m_dir / "gnupg";
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
    m_extraEnv = {"GNUPGHOME=" + home.string()};
    const std::string strLog = (m_dir / "gpg.log").string();
    if (Run({"/usr/bin/gpg", "--batch", "--passphrase", "", "--quick-generate-key", "CredFlow test DC <dc1@corp>",
             "rsa2048", "encrypt", "never"},
            InstanceEnvironment(), strLog, std::chrono::seconds(60)) != 0)
      return Fail("no GPG key:\n" + ReadText(strLog));
    const std::string strKeys = (m_dir / "gpg-keys.txt").string();
    Run({"/usr/bin/gpg", "--batch", "--list-keys", "--with-colons"}, InstanceEnvironment(), strKeys,
        std::chrono::seconds(30));
    std::istringstream keys(ReadText(strKeys));
    std::string line, strFingerprint;
    while (std::getline(keys, line) && strFingerprint.empty())
      if (line.rfind("fpr:", 0) == 0) strFingerprint = line.substr(line.find_first_not_of(':', 3), 40);
    if (strFingerprint.size() != 40) return Fail("the GPG key has no fingerprint:\n" + ReadText(strKeys));
    std::string text;
    std::istringstream in(ReadText(Config()));
    while (std::getline(in, line)) {
      if (line.find("server services") != std::string::npos) line = "\tserver services = ldap, kdc, winbindd";
      text += line + "\n";
      if (line == "[global]")
        text += "\tcheck password script = " + strCheckScript + "\n\tpassword hash gpg key ids = " + strFingerprint +
                "\n";
    }
    std::ofstream(Config(), std::ios::trunc) << text;
    std::ofstream(m_dir / "krb5.conf") << "[libdefaults]\n\tdefault_realm = " << Upper(kDnsDomain)
                                       << "\n\tdns_lookup_kdc = false\n\tudp_preference_limit = 1\n[realms]\n\t"
                                       << Upper(kDnsDomain)
                                       << " = {\n\t\tkdc = 127.0.0.1\n\t\tkpasswd_server = 127.0.0.1\n\t}\n";
    if (SambaTool({"domain", "passwordsettings", "set", "--complexity=on"}) != 0)
      return Fail("the complexity rule was not turned on:\n" + ReadText(m_dir / "samba-tool.log"));
    return true;
  }
  bool JoinNetwork() const {
    const int fd = open(("/proc/" + std::to_string(m_pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool bOk = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return bOk;
  }
  // samba-tool in the running domain controller's network namespace, its
  // standard input the text given; its exit status.
  int SambaToolInside(std::vector<std::string> args, const std::string& strInput = std::string()) const {
    args.insert(args.begin(), {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(m_pid) + "/ns/net", "--",
                               "/usr/bin/samba-tool"});
    args.insert(args.end(), {"-s", Config().string()});
    return RunWithInput(args, InstanceEnvironment(), strInput, (m_dir / "samba-tool.log").string(),
                        std::chrono::seconds(120));
  }
  // An administrator's reset, the password given on standard input as
  // samba-tool asks for it (twice).
  bool ResetPassword(const std::string& strUser, const std::string& strPassword) const {
    return SambaToolInside({"user", "setpassword", strUser}, strPassword + "\n" + strPassword + "\n") == 0;
  }
  // The user's own change, over the network with kpasswd (Debian package
  // krb5-user), in the domain controller's namespace; the passwords on
  // kpasswd's standard input. True when the domain took the new one.
  bool ChangeOwnPassword(const std::string& strUser, const std::string& strOld, const std::string& strNew) const {
    std::vector<std::string> env = InstanceEnvironment();
    env.push_back("KRB5_CONFIG=" + (m_dir / "krb5.conf").string());
    env.push_back("KRB5CCNAME=MEMORY:");
    const std::string strLog = (m_dir / "kpasswd.log").string();
    std::ofstream(strLog, std::ios::trunc).flush();
    RunWithInput({"/usr/bin/nsenter", "--net=/proc/" + std::to_string(m_pid) + "/ns/net", "--", "/usr/bin/kpasswd",
                  strUser},
                 env, strOld + "\n" + strNew + "\n" + strNew + "\n", strLog, std::chrono::seconds(60));
    return ReadText(strLog).find("Password changed.") != std::string::npos;
  }
  std::string KpasswdOutput() const { return ReadText(m_dir / "kpasswd.log"); }
  std::string SambaToolOutput() const { return ReadText(m_dir / "samba-tool.log"); }

  // The attributes the sync hook reads.
  static constexpr const char* kSyncAttributes =
      "objectGUID,sAMAccountName,userPrincipalName,userAccountControl,pwdLastSet,memberOf,virtualClearTextUTF8";
  // Initialises samba-tool's cache for the script (once per instance) and
  // starts "samba-tool user syncpasswords"; false when either failed.
  bool StartSync(const std::string& strScript, const std::vector<std::string>& extraEnv = {}) {
    if (!m_bSyncReady) {
      // The LDAP server takes its privileged clients a moment after winbind
      // answers: until then samba-tool is not SYSTEM on its socket.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (SambaToolInside({"user", "syncpasswords", "--cache-ldb-initialize", "--decrypt-samba-gpg",
                              std::string("--attributes=") + kSyncAttributes, "--script=" + strScript}) != 0) {
        if (std::chrono::steady_clock::now() > deadline)
          return Fail("the cache of syncpasswords was not made:\n" + ReadText(m_dir / "samba-tool.log"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      m_bSyncReady = true;
    }
    if (m_syncPid > 0) return true;
    std::vector<std::string> args = {"/usr/bin/samba-tool", "user", "syncpasswords", "-s", Config().string()};
    std::vector<std::string> env = InstanceEnvironment();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    m_syncPid = Spawn(args, env, -1, (m_dir / "syncpasswords.log").string(), true);
    return m_syncPid > 0;
  }
  // Ends samba-tool (signal SIGKILL or SIGTERM) and waits for it, the
  // script it ran included.
  void StopSync(int nSignal = SIGTERM) {
    if (m_syncPid <= 0) return;
    kill(-m_syncPid, nSignal);
    WaitFor(m_syncPid, std::chrono::seconds(15));
    m_syncPid = -1;
  }
  // Whether samba-tool still runs (it ends when the script fails).
  bool SyncRuns() {
    if (m_syncPid <= 0) return false;
    int status = 0;
    if (waitpid(m_syncPid, &status, WNOHANG) != m_syncPid) return true;
    m_syncPid = -1;
    return false;
  }
  std::string SyncLog() const { return ReadText(m_dir / "syncpasswords.log"); }

  // wbinfo against this instance; its exit status.
  int Wbinfo(std::vector<std::string> args) const {
    args.insert(args.begin(), "/usr/bin/wbinfo");
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (const auto& [name, value] : Environment()) env.push_back(name + "=" + value);
    return Run(args, env, (m_dir / "wbinfo.log").string(), std::chrono::seconds(30));
  }

 private:
  static std::filesystem::path TemplateFolder() {
    const char* psz = std::getenv("CREDFLOW_DC_TEMPLATE");
    if (psz && *psz) return psz;
#ifdef CREDFLOW_DC_TEMPLATE_DIR
    return CREDFLOW_DC_TEMPLATE_DIR;
#else
    return std::filesystem::temp_directory_path() / ("credflow-dc-template-" + std::to_string(getuid()));
#endif
  }

  // What the template is made of: a template made by another recipe, or for
  // another Samba, is made anew.
  static std::string Recipe() {
    return "recipe 3\nsamba " + PackageVersion("samba") + "\n";
  }
  static std::string PackageVersion(const std::string& strPackage) {
    std::ifstream status("/var/lib/dpkg/status");
    std::string line;
    bool bIn = false;
    while (std::getline(status, line)) {
      if (line.rfind("Package: ", 0) == 0) bIn = line.substr(9) == strPackage;
      else if (bIn && line.rfind("Version: ", 0) == 0) return line.substr(9);
    }
    return "unknown";
  }

  static bool EnsureTemplate(const std::filesystem::path& tmpl, std::string& strError) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(tmpl.parent_path(), ec);
    const std::string strRecipe = Recipe();
    const std::string strLock = tmpl.string() + ".lock";
    const int fd = open(strLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      strError = "cannot open " + strLock;
      return false;
    }
    // Another test may be provisioning: wait for it, within a limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        close(fd);
        strError = "the template's lock was not free within 240 seconds";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool bOk = ReadText(tmpl / "recipe") == strRecipe;
    if (!bOk) {
      fs::remove_all(tmpl, ec);
      const fs::path fresh = tmpl.string() + ".new";
      fs::remove_all(fresh, ec);
      bOk = Provision(fresh, strError);
      if (bOk) {
        MovePaths(fresh / "dc" / "etc" / "smb.conf", fresh / "dc", tmpl / "dc");
        std::ofstream(fresh / "recipe") << strRecipe;
        fs::rename(fresh, tmpl, ec);
        bOk = !ec;
        if (ec) strError = "renaming the template: " + ec.message();
      }
      if (!bOk) fs::remove_all(fresh, ec);
    }
    flock(fd, LOCK_UN);
    close(fd);
    return bOk;
  }

  // A new domain in folder/dc with its accounts, and the smb.conf that makes
  // it winbind only, on loopback, with its sockets, pid and log files in its
  // own folder.
  static bool Provision(const std::filesystem::path& folder, std::string& strError) {
    namespace fs = std::filesystem;
    const fs::path dc = folder / "dc";
    fs::create_directories(folder);
    const std::string strLog = (folder / "provision.log").string();
    auto tool = [&](std::vector<std::string> args, bool bConfig = true) {
      args.insert(args.begin(), {"/usr/bin/unshare", "--net", "--", "/usr/bin/samba-tool"});
      if (bConfig) args.insert(args.end(), {"-s", (dc / "etc" / "smb.conf").string()});
      return Run(args, ServerEnvironment(), strLog, std::chrono::seconds(180)) == 0;
    };
    auto fail = [&](const std::string& strWhat) {
      strError = strWhat + ":\n" + ReadText(strLog);
      return false;
    };
    // The administrator's password is never used: random.
    std::string strAdmin = "Adm-";
    std::ifstream random("/dev/urandom", std::ios::binary);
    for (int i = 0; i < 12; ++i) strAdmin += "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"[static_cast<unsigned char>(random.get()) % 62];
    strAdmin += "9z";
    if (!tool({"domain", "provision", "--realm=" + Upper(kDnsDomain), std::string("--domain=") + kDomain,
               "--server-role=dc", "--dns-backend=NONE", "--adminpass=" + strAdmin, "--targetdir=" + dc.string(),
               "--host-name=dc1", "--host-ip=127.0.0.1"},
              false))
      return fail("provisioning failed");

    // Later lines win: each key is written once, by us.
    const fs::path conf = dc / "etc" / "smb.conf";
    const std::vector<std::string> ours = {
        "server services = winbindd",
        "winbindd socket directory = " + (dc / "winbindd").string(),
        "ncalrpc dir = " + (dc / "ncalrpc").string(),
        "pid directory = " + (dc / "run").string(),
        "log file = " + (dc / "log").string(),
        "interfaces = lo",
        "bind interfaces only = yes",
        // The previous password stays valid for an hour after a reset by
        // default.
        "old password allowed period = 0",
    };
    const std::vector<std::string> dropped = {"server services", "winbindd socket directory", "ncalrpc dir",
                                              "pid directory", "log file", "interfaces", "bind interfaces only",
                                              "old password allowed period", "dns forwarder", "panic action"};
    std::istringstream in(ReadText(conf));
    std::string text, line;
    while (std::getline(in, line)) {
      std::string key = line.substr(0, line.find('='));
      const size_t first = key.find_first_not_of(" \t"), last = key.find_last_not_of(" \t");
      key = first == std::string::npos ? "" : key.substr(first, last - first + 1);
      bool bDrop = false;
      for (const std::string& d : dropped) bDrop = bDrop || key == d;
      if (bDrop) continue;
      text += line + "\n";
      if (line == "[global]")
        for (const std::string& o : ours) text += "\t" + o + "\n";
    }
    std::ofstream(conf, std::ios::trunc) << text;
    for (const char* pszSub : {"winbindd", "ncalrpc", "run"}) fs::create_directories(dc / pszSub);

    // Passwords as the tests choose them, too old only after the longest
    // age there is (999 days). The history stays: it holds the previous
    // password, which the domain would accept for the allowed period after
    // a reset.
    if (!tool({"domain", "passwordsettings", "set", "--complexity=off", "--min-pwd-age=0", "--max-pwd-age=999",
               "--min-pwd-length=0"}))
      return fail("the password settings were refused");
    for (const char* pszUser : {"alice", kDisabled, kExpired, kPasswordExpired, kLockedOut}) {
      if (!tool({"user", "create", pszUser, kPassword})) return fail(std::string("creating ") + pszUser);
    }
    if (!tool({"user", "create", "chloe", kNonAsciiPassword})) return fail("creating chloe");
    if (!tool({"user", "create", kMustChange, kPassword, "--must-change-at-next-login"}))
      return fail("creating the account that must change its password");
    if (!tool({"user", "disable", kDisabled})) return fail("disabling an account");
    if (!tool({"user", "setexpiry", kExpired, "--days=0"})) return fail("letting an account expire");
    // One wrong password locks this account out, for 69 days.
    if (!tool({"domain", "passwordsettings", "pso", "create", "lock-at-once", "1", "--account-lockout-threshold=1",
               "--account-lockout-duration=99999", "--reset-account-lockout-after=99999"}) ||
        !tool({"domain", "passwordsettings", "pso", "apply", "lock-at-once", kLockedOut}))
      return fail("the lock-out settings were refused");
    // A password set 1000 days ago: the domain's tools set only "now" or
    // "must change", so the time is written into the database directly.
    const std::string strAge =
        "import sys, ldb\n"
        "from samba.samdb import SamDB\n"
        "from samba.auth import system_session\n"
        "from samba.param import LoadParm\n"
        "lp = LoadParm(); lp.load(sys.argv[1])\n"
        "db = SamDB(url=lp.samdb_url(), session_info=system_session(), lp=lp)\n"
        "res = db.search(db.domain_dn(), ldb.SCOPE_SUBTREE, '(sAMAccountName=' + sys.argv[2] + ')', ['pwdLastSet'])\n"
        "m = ldb.Message(); m.dn = res[0].dn\n"
        "m['pwdLastSet'] = ldb.MessageElement(str(int(res[0]['pwdLastSet'][0]) - 1000 * 864000000000),\n"
        "                                     ldb.FLAG_MOD_REPLACE, 'pwdLastSet')\n"
        "db.modify(m, controls=['local_oid:1.3.6.1.4.1.7165.4.3.12:0'])\n";
    if (Run({"/usr/bin/python3", "-c", strAge, (dc / "etc" / "smb.conf").string(), kPasswordExpired},
            ServerEnvironment(), strLog, std::chrono::seconds(120)) != 0)
      return fail("ageing a password");
    return true;
  }

  // Rewrites the configuration file's paths below one folder to below another.
  static void MovePaths(const std::filesystem::path& conf, const std::filesystem::path& from,
                        const std::filesystem::path& to) {
    std::string text = ReadText(conf);
    const std::string strFrom = from.string(), strTo = to.string();
    for (size_t at = text.find(strFrom); at != std::string::npos; at = text.find(strFrom, at + strTo.size()))
      text.replace(at, strFrom.size(), strTo);
    std::ofstream(conf, std::ios::trunc) << text;
  }

  std::vector<std::string> InstanceEnvironment() const {
    std::vector<std::string> env = ServerEnvironment();
    env.insert(env.end(), m_extraEnv.begin(), m_extraEnv.end());
    return env;
  }
  // Run with the text on the program's standard input.
  static int RunWithInput(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          const std::string& strInput, const std::string& strLog, std::chrono::seconds limit) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = Spawn(args, env, fds[0], strLog, false);
    close(fds[0]);
    if (pid > 0 && !strInput.empty()) {
      const ssize_t n = write(fds[1], strInput.data(), strInput.size());
      (void)n;
    }
    close(fds[1]);
    if (pid <= 0) return -1;
    const int status = WaitChild(pid, limit);
    if (status < 0) {
      KillChild(pid);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static std::string Upper(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }

  static std::string NssWrapper() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib", ec)) {
      const std::filesystem::path p = e.path() / "libnss_wrapper.so";
      if (std::filesystem::exists(p, ec)) return p.string();
    }
    return "";
  }

  // The environment of Samba's own programs: nothing of the tests'.
  static std::vector<std::string> ServerEnvironment() {
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C.UTF-8"};
  }

  std::filesystem::path Config() const { return m_dir / "dc" / "etc" / "smb.conf"; }

  // The ends of samba's output and of winbind's log.
  std::string Logs() const {
    auto tail = [](const std::string& s) { return s.size() > 3000 ? s.substr(s.size() - 3000) : s; };
    return tail(ReadText(m_dir / "samba.log")) + "\n--- winbind's log:\n" + tail(ReadText(m_dir / "dc" / "log"));
  }

  bool Fail(const std::string& strWhat) {
    m_strError = strWhat;
    return false;
  }

  // Starts the program with standard input nStdin (or /dev/null), its output
  // appended to the log file; bGroup puts it into a process group of its
  // own. The process id, or -1.
  static pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int nStdin,
                     const std::string& strLog, bool bGroup) {
    const int fd = open(strLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const pid_t pid = SpawnChildOn(args, env, nStdin, fd, fd, bGroup);
    close(fd);
    return pid;
  }

  // Runs the program to its end within the time limit (killed beyond it);
  // its exit status, or -1.
  static int Run(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& strLog,
                 std::chrono::seconds limit) {
    return RunWithInput(args, env, std::string(), strLog, limit);
  }
  static int RunQuiet(const std::vector<std::string>& args, std::chrono::seconds limit) {
    return Run(args, ServerEnvironment(), "/dev/null", limit);
  }

  // Waits for the child to end; false when it still runs at the limit.
  static bool WaitFor(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid || r < 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The start time of a process (field 22 of its stat line), "" when it is
  // gone or a zombie; it tells a process from a later one with the same id.
  static std::string StartTime(pid_t pid) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream rest(stat.substr(close + 2));
    std::string field, state;
    rest >> state;
    if (state == "Z" || state == "X") return "";
    for (int i = 4; i <= 22 && rest >> field; ++i) {
    }
    return field;
  }
  static pid_t ParentOf(const std::string& stat) {
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
  }
  // Every process below the root, with its start time.
  static std::vector<std::pair<pid_t, std::string>> Descendants(pid_t root) {
    std::map<pid_t, pid_t> parents;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      parents[std::stoi(name)] = ParentOf(ReadText(e.path() / "stat"));
    }
    std::vector<std::pair<pid_t, std::string>> family;
    for (const auto& [pid, ppid] : parents) {
      for (pid_t up = ppid; up > 1; up = parents.count(up) ? parents[up] : 0) {
        if (up == root) {
          family.emplace_back(pid, StartTime(pid));
          break;
        }
      }
    }
    return family;
  }

  static std::string ReadText(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::filesystem::path m_dir;
  std::string m_strError;
  bool m_bReady = false;
  pid_t m_pid = -1;
  int m_nStdin = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
  std::vector<std::string> m_extraEnv;
  bool m_bSyncReady = false;
  pid_t m_syncPid = -1;
};
