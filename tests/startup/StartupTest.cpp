#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "platform/Module.h"
#include "platform/NetworkAdapters.h"
#include "platform/Text.h"
#include "script/AppPaths.h"
#include "service/Startup.h"

namespace fs = std::filesystem;

namespace {

TEST(PlanEnvironment, PutsPerlAndUtilitiesBeforeTheOldPath) {
  CEnvironmentPlan plan = PlanEnvironment(u"/opt/Apps/Ctl/", u"/usr/bin:/bin");
  ASSERT_TRUE(plan.m_bValid);
  EXPECT_EQ(plan.m_strNewPath, u"/opt/Apps/KOR Perl/bin:/opt/Apps/KOR Utilities:/usr/bin:/bin");
  CStringArray expected{u"Current directory ...: /opt/Apps/Ctl/",
                        u"Parent directory ....: /opt/Apps/",
                        u"Perl directory ......: /opt/Apps/KOR Perl/bin",
                        u"Utilities directory .: /opt/Apps/KOR Utilities"};
  EXPECT_EQ(plan.m_astrLines, expected);
}

// The root is a valid parent: "/Ctl/" gives "/KOR Perl/bin". The colon before the old path is left
// out along with the path.
TEST(PlanEnvironment, EmptyOldPathAddsNoEmptyEntry) {
  // An empty entry would put the working directory on the search path.
  CEnvironmentPlan plan = PlanEnvironment(u"/Ctl/", u"");
  ASSERT_TRUE(plan.m_bValid);
  EXPECT_EQ(plan.m_strNewPath, u"/KOR Perl/bin:/KOR Utilities");
}

// The root has nothing above it, "Ctl/" has no separator before its name, and the empty text has
// neither. The plan still carries two lines, the second being the error message.
TEST(PlanEnvironment, ModuleDirectoryWithoutParentIsInvalid) {
  for (const char16_t* dir : {u"/", u"Ctl/", u""}) {
    CEnvironmentPlan plan = PlanEnvironment(dir, u"/bin");
    EXPECT_FALSE(plan.m_bValid) << ToUtf8(CString(dir));
    // ASSERT, because the next line indexes the second element.
    ASSERT_EQ(plan.m_astrLines.size(), 2u);
    EXPECT_EQ(plan.m_astrLines[1], u"Invalid directory - contact TARVOX AG.");
  }
}

// Restores one environment variable when the scope ends. It remembers whether the variable was set
// at all, so an unset one is removed again rather than left behind with an empty value.
class EnvGuard {
 public:
  explicit EnvGuard(const char16_t* name) : m_name(name), m_set(GetEnv(name, m_value)) {}
  ~EnvGuard() {
    if (m_set)
      SetEnv(m_name, m_value);
    else
      UnsetEnv(m_name);
  }

 private:
  // Must stay declared before m_set: members are built in this order, and the initializer of m_set
  // already writes the old value into m_value.
  CString m_name, m_value;
  bool m_set;
};

// With TEMP set it is used, with TEMP unset TMPDIR takes over, and with both unset "/tmp" is left.
// "Tarvox" is added below whichever one is chosen.
TEST(CAppPaths, WorkingDirectoryFollowsTempThenTmpdirThenTmp) {
  EnvGuard temp(u"TEMP"), tmpdir(u"TMPDIR");
  fs::path base = fs::temp_directory_path() / ("credflow-paths-" + std::to_string(::getpid()));
  fs::path withBlank = base / "Local Temp";
  fs::create_directories(withBlank);
  fs::create_directories(base / "tmpdir");

  // The trailing slash shows that no double separator gets into the result, and the blank that
  // such a path is taken whole.
  SetEnv(u"TEMP", FromUtf8(withBlank.string() + "/"));
  CAppPaths a;
  CString strWork = a.GetWorkingDirectory();
  EXPECT_EQ(strWork, FromUtf8((withBlank / "Tarvox").string()));
  EXPECT_TRUE(IsDirectory(strWork));
  // Access is for the owner alone, with no rights for group or others.
  EXPECT_EQ(fs::status((withBlank / "Tarvox")).permissions() & fs::perms::all, fs::perms::owner_all);
  // Removed while running: the next request makes it again.
  fs::remove(withBlank / "Tarvox");
  EXPECT_EQ(a.GetWorkingDirectory(), strWork);
  EXPECT_TRUE(IsDirectory(strWork));

  UnsetEnv(u"TEMP");
  SetEnv(u"TMPDIR", FromUtf8((base / "tmpdir").string()));
  EXPECT_EQ(CAppPaths().GetWorkingDirectory(), FromUtf8((base / "tmpdir" / "Tarvox").string()));
  UnsetEnv(u"TMPDIR");
  // The shared folder is left as it was found: removed again (when empty)
  // if this test made it.
  std::error_code ec;
  const bool bShared = fs::exists("/tmp/Tarvox", ec);
  EXPECT_EQ(CAppPaths().GetWorkingDirectory(), u"/tmp/Tarvox");
  // A plain remove does not delete a folder with content, and with the error code it fails
  // quietly, so files of other programs survive.
  if (!bShared) fs::remove("/tmp/Tarvox", ec);
  fs::remove_all(base);
}

// CAppPaths returns the directory with a closing separator, CModuleLocation without one, so a
// separator must be added before the two are compared or a file name is joined on. A path without
// any separator is kept in m_strPath but yields neither directory nor file name.
TEST(CAppPaths, ModuleDirectoryEndsInSeparatorAndMatchesTheLocation) {
  CAppPaths paths;
  CString strDir = paths.GetModuleDirectory();
  ASSERT_FALSE(strDir.IsEmpty());
  EXPECT_EQ(strDir.Right(1), u"/");
  CModuleLocation here;
  EXPECT_EQ(here.m_strDirectory + u"/", strDir);
  EXPECT_EQ(here.m_strDirectory + u"/" + here.m_strFileName, here.m_strPath);
  CModuleLocation bare(u"credflow-controller");
  EXPECT_EQ(bare.m_strPath, u"credflow-controller");
  EXPECT_TRUE(bare.m_strDirectory.IsEmpty() && bare.m_strFileName.IsEmpty());
}

// The real program in a module directory of its own, as an installation has it.
class ControllerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The blank in "KOR Root" puts the quoting of paths to the test. The folder above it is the
    // one that belongs to the test, so set-up and tear-down remove that.
    m_root =
        fs::temp_directory_path() / ("credflow-run-" + std::to_string(::getpid()) + "-" + info->name()) / "KOR Root";
    fs::remove_all(m_root.parent_path());
    m_module = m_root / "Controller";
    fs::create_directories(m_module);
    fs::create_directories(m_root / "temp");
    // The program is copied because its configuration, flag file and log are expected beside it;
    // run from the build folder, tests would share them.
    fs::copy_file(fs::path(CREDFLOW_MODULE_DIR) / "credflow-controller", m_module / "credflow-controller");
  }
  void TearDown() override { fs::remove_all(m_root.parent_path()); }

  void WriteConfig(const std::string& text) { std::ofstream(m_module / "credflow-controller.cfg") << text; }
  // Runs the program (usage mode, which returns at once) and returns its exit code.
  // strWrapper: a command line the program is run under ("unshare -n").
  int Run(const std::string& path = "/usr/bin:/bin", const std::string& strWrapper = std::string()) {
    // The wrapper stands before env, so it is looked up on the normal PATH and the test's PATH
    // reaches only the program. The registry file lies in the module folder, apart from other
    // tests.
    std::string cmd = "cd '" + m_module.string() + "' && " + strWrapper + " env PATH='" + path + "' TEMP='" +
                      (m_root / "temp").string() + "' CREDFLOW_REGISTRY='" + (m_module / "registry.reg").string() +
                      "' ./credflow-controller -? >stdout.txt 2>&1 </dev/null";
    int rc = std::system(cmd.c_str());
    // -1 stands for a shell that did not end normally, which no exit code can equal.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  std::vector<std::string> LogFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(m_module)) {
      std::string n = e.path().filename().string();
      // The common prefix covers both the fixed name and the date-stamped ones, and leaves out the
      // program, its configuration and stdout.txt.
      if (n.rfind("KOR CredFlow Logfile", 0) == 0) names.push_back(n);
    }
    return names;
  }
  // Binary mode keeps the "\r\n" the tests search for. A missing file reads as empty text.
  std::string Read(const std::string& name) const {
    std::ifstream in(m_module / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path m_root, m_module;
};

TEST_F(ControllerRun, AppendModeLogHoldsTheEnvironmentBlock) {
  WriteConfig("append 1\n");
  ASSERT_EQ(Run(), 0);
  ASSERT_EQ(LogFiles(), std::vector<std::string>{"KOR CredFlow Logfile.txt"});
  std::string log = Read("KOR CredFlow Logfile.txt");
  std::string root = m_root.string() + "/";
  EXPECT_NE(log.find("Environment Variables\r\n  Current directory ...: " + root + "Controller/\r\n"),
            std::string::npos)
      << log;
  // The PATH once, as it is after the change.
  const std::string strPath = "  PATH is now .........: " + root + "KOR Perl/bin:" + root + "KOR Utilities:/usr/bin:/bin\r\n";
  const size_t at = log.find(strPath);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(":/usr/bin:/bin", at + strPath.size()), std::string::npos) << log;
  EXPECT_EQ(log.find(":/usr/bin:/bin"), log.find(strPath) + strPath.find(":/usr/bin:/bin")) << log;
  EXPECT_NE(log.find("\r\n---\r\n"), std::string::npos);
  EXPECT_EQ(log.find("Crash dump directory"), std::string::npos);
  EXPECT_EQ(log.find("TRACE"), std::string::npos);

  // A second start appends to the same file.
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(LogFiles().size(), 1u);
  EXPECT_GT(Read("KOR CredFlow Logfile.txt").size(), log.size());
}

TEST_F(ControllerRun, DefaultModeWritesADateStampedFile) {
  ASSERT_EQ(Run(), 0);  // no configuration file: the defaults
  std::vector<std::string> names = LogFiles();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(KOR CredFlow Logfile \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.txt)")))
      << names[0];
}

// "logfile 0" wins over "append 1", whichever name the log would have had.
TEST_F(ControllerRun, LogfileZeroWritesNoFile) {
  WriteConfig("logfile 0\nappend 1\n");
  ASSERT_EQ(Run(), 0);
  EXPECT_TRUE(LogFiles().empty());
}

TEST_F(ControllerRun, FlagFileAddsTheCrashDumpLine) {
  WriteConfig("append 1\n");
  std::ofstream(m_module / "DebugLogFlag.txt") << "on\n";
  ASSERT_EQ(Run(), 0);
  std::string log = Read("KOR CredFlow Logfile.txt");
  // Position 0: the crash dump line comes ahead of everything else in the log.
  EXPECT_EQ(log.find("Crash dump directory ...: " + m_module.string() + "\r\n"), 0u) << log;
}

// A folder of that name exists but cannot be read as a file. The start must still succeed, just
// without the crash dump line.
TEST_F(ControllerRun, FlagFileThatCannotBeReadLeavesCrashReportingOff) {
  WriteConfig("append 1\n");
  fs::create_directory(m_module / "DebugLogFlag.txt");  // there, but no file to read
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Read("KOR CredFlow Logfile.txt").find("Crash dump directory"), std::string::npos);
}

TEST_F(ControllerRun, DebugOptionChoosesTheTraceLevel) {
  struct Case {
    const char* config;
    bool traced;
  } cases[] = {{"append 1\n", false}, {"append 1\ndebug 1\n", true}, {"append 1\ndebug -5\n", false}};
  for (const Case& c : cases) {
    // Append mode would keep the trace lines of the "debug 1" case, and the "-5" case after it
    // would find them.
    fs::remove(m_module / "KOR CredFlow Logfile.txt");
    WriteConfig(c.config);
    ASSERT_EQ(Run(), 0);
    std::string log = Read("KOR CredFlow Logfile.txt");
    EXPECT_EQ(log.find("TRACE (1) : Start()\r\n") != std::string::npos, c.traced) << c.config << log;
    // The options are read before the log opens: their level-9 lines never show.
    EXPECT_EQ(log.find("Config file:"), std::string::npos);
  }
}

// The "Network Adapters" block of the log (empty when there is none).
std::string AdaptersBlock(const std::string& log) {
  size_t at = log.find("Network Adapters\r\n");
  if (at == std::string::npos) return std::string();
  // Cuts from the title up to the closing rule. Without a rule the length becomes huge and substr
  // stops at the end of the text.
  return log.substr(at, log.find("---\r\n", at) - at);
}

// Returns the first group of the first match, so the pattern needs one group in brackets; without
// a match the result is empty.
std::string FirstMatch(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

TEST_F(ControllerRun, NetworkAdaptersBlockNamesThePhysicalInterface) {
  // The interface the identity should come from: the first with a device.
  ULONG ulSize = 0;
  // Called without a buffer, it reports the size needed through ERROR_BUFFER_OVERFLOW; any other
  // answer means there is nothing to list.
  if (GetAdaptersInfo(nullptr, &ulSize) != ERROR_BUFFER_OVERFLOW) GTEST_SKIP() << "no interface with a device";
  std::vector<IP_ADAPTER_INFO> adapters(ulSize / sizeof(IP_ADAPTER_INFO));
  ASSERT_EQ(GetAdaptersInfo(adapters.data(), &ulSize), ERROR_SUCCESS);
  CString strAddress;
  // Two hex digits per byte with dashes between them and none in front, as in "02-00-5E".
  for (UINT i = 0; i < adapters[0].AddressLength; ++i) strAddress.AppendFormat(i ? u"-%02X" : u"%02X", adapters[0].Address[i]);

  WriteConfig("append 1\n");
  ASSERT_EQ(Run(), 0);
  std::string block = AdaptersBlock(Read("KOR CredFlow Logfile.txt"));
  EXPECT_NE(block.find("  Address used ..: Yes\r\n  Value used ....: " + ToUtf8(strAddress) + "\r\n"), std::string::npos)
      << block;
  EXPECT_NE(block.find("  Description ...: " + std::string(adapters[0].Description) + "\r\n"), std::string::npos);
  // Virtual interfaces of this machine are not listed.
  for (const auto& e : fs::directory_iterator("/sys/class/net")) {
    // Linux gives an interface backed by hardware a "device" entry in this folder; bridges,
    // loopback and the like have none.
    if (!fs::exists(e.path() / "device")) {
      EXPECT_EQ(block.find("Description ...: " + e.path().filename().string() + "\r\n"), std::string::npos) << block;
    }
  }
  fs::remove(m_module / "KOR CredFlow Logfile.txt");
  ASSERT_EQ(Run(), 0);
  // A second run must give the same block, so the chosen address is stable from start to start.
  EXPECT_EQ(AdaptersBlock(Read("KOR CredFlow Logfile.txt")), block);
}

TEST_F(ControllerRun, NamespaceWithoutPhysicalInterfacesUsesTheFallback) {
  // A new network namespace needs rights that not every machine grants, so a trial run decides
  // whether to skip.
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no network namespaces here";
  WriteConfig("append 1\n");
  auto runIn = [&](const std::string& wrapper) {
    fs::remove(m_module / "KOR CredFlow Logfile.txt");
    EXPECT_EQ(Run("/usr/bin:/bin", wrapper), 0);
    return AdaptersBlock(Read("KOR CredFlow Logfile.txt"));
  };
  const std::string block = runIn("unshare -n");
  const std::string value = FirstMatch(block, "Value used \\.\\.\\.\\.: (\\S+)\r\n");
  // The fallback has eight groups of four hex digits, unlike the byte pairs of a real address. The
  // block lists it as the MAC address of unit 0, the sole unit.
  EXPECT_TRUE(std::regex_match(value, std::regex("([0-9A-F]{4}-){7}[0-9A-F]{4}"))) << block;
  EXPECT_NE(block.find("  -\r\n  Unit index ....: 0\r\n  MAC Address ...: " + value + "\r\n  Description ...: "),
            std::string::npos)
      << block;
  EXPECT_EQ(block.find("Unit index ....: 1"), std::string::npos);
  EXPECT_EQ(runIn("unshare -n"), block);

  // Virtual interfaces made in the namespace change nothing. The namespace's
  // own view of /sys shows them, without a device behind them.
  const std::string make = "ip link add cfbr0 type bridge && ip link add cfveth0 type veth peer name cfveth1";
  // Tries the whole set-up once, so a missing tool or right skips the test instead of failing it.
  // The extra mount namespace keeps the new /sys away from the rest of the machine.
  if (std::system(("unshare -nm sh -c '" + make + " && mount -t sysfs sysfs /sys' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "cannot make interfaces in a namespace";
  // The last "sh" becomes $0 of the inner shell; the env command that Run adds after it arrives as
  // "$@" and replaces that shell through exec.
  EXPECT_EQ(runIn("unshare -nm sh -c '" + make + " && mount -t sysfs sysfs /sys && exec \"$@\"' sh"), block);
}

}  // namespace
