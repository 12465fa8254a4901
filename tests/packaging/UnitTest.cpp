// The package's units: what the programs' -install writes is the same
// hardened unit, less the package's paths, and systemd rates both as the
// package promises.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>

#include "tests/common/ControllerRun.h"

namespace {

const fs::path kPackaging = CREDFLOW_PACKAGING_DIR;

bool HaveSystemdAnalyze() { return std::system("command -v systemd-analyze >/dev/null 2>&1") == 0; }

// The [Service] and [Install] lines of a unit, comments and blank lines left
// out, each prefixed by its section, less the lines naming paths: the
// program, its account and the folders and files the package puts elsewhere.
std::multiset<std::string> HardenedLines(const std::string& unit) {
  static const std::regex paths(
      "\\[Service\\](ExecStart|User|Group|ReadWritePaths|Environment=CREDFLOW_[A-Z_]+)=.*");
  std::multiset<std::string> lines;
  std::string section;
  size_t at = 0;
  while (at < unit.size()) {
    size_t nl = unit.find('\n', at);
    if (nl == std::string::npos) nl = unit.size();
    const std::string line = unit.substr(at, nl - at);
    at = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    if (section == "[Unit]") continue;
    const std::string keyed = section + line;
    if (!std::regex_match(keyed, paths)) lines.insert(keyed);
  }
  return lines;
}

std::string Joined(const std::multiset<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// systemd's exposure rating of a unit file ("Overall exposure level for
// NAME: 1.3 OK"); -1 when it could not be rated. The line is printed.
double ExposureOf(const fs::path& unit, const fs::path& scratch) {
  const fs::path out = scratch / "security.txt";
  const std::string cmd =
      "systemd-analyze security --offline=true '" + unit.string() + "' >'" + out.string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  const std::string text = CControllerRun::ReadText(out);
  std::smatch m;
  static const std::regex overall("Overall exposure level for ([^:]+): ([0-9.]+)[^\n]*");
  if (rc != 0 || !std::regex_search(text, m, overall)) {
    ADD_FAILURE() << cmd << "\n" << text;
    return -1;
  }
  std::printf("%s (%s)\n", m[0].str().c_str(), unit.string().c_str());
  return std::stod(m[2].str());
}

class PackageUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    m_units = m_run.Root() / "units";
    fs::create_directories(m_units);
  }
  // The unit of "credflow-controller -install auto kor-credflow".
  std::string InstalledControllerUnit() {
    m_run.SetEnv("CREDFLOW_UNIT_DIR", m_units.string());
    EXPECT_EQ(m_run.Run({"-install", "auto", "kor-credflow", "pw"}), 0) << m_run.OutputText();
    return CControllerRun::ReadText(m_units / "kor-credflow-controller.service");
  }
  // The unit of "credflow-agent -install", from the build's own program.
  std::string InstalledAgentUnit() {
    const std::string cmd = "CREDFLOW_UNIT_DIR='" + m_units.string() + "' '" + CREDFLOW_MODULE_DIR +
                            "/credflow-agent' -install >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return CControllerRun::ReadText(m_units / "kor-credflow-agent.service");
  }

  CControllerRun m_run;
  fs::path m_units;
};

TEST_F(PackageUnits, InstallWritesThePackagesHardenedUnitLessItsPaths) {
  struct Case {
    const char* name;
    std::string installed;
  };
  const Case cases[] = {{"kor-credflow-controller.service", InstalledControllerUnit()},
                        {"kor-credflow-agent.service", InstalledAgentUnit()}};
  for (const Case& c : cases) {
    const std::string packaged = CControllerRun::ReadText(kPackaging / c.name);
    ASSERT_NE(packaged.find("ProtectSystem=strict"), std::string::npos) << c.name << "\n" << packaged;
    EXPECT_EQ(Joined(HardenedLines(c.installed)), Joined(HardenedLines(packaged)))
        << c.name << "\n--- installed:\n" << c.installed << "\n--- packaged:\n" << packaged;
    // The installed unit may write its program's folder: its registry, log
    // and working folders are there.
    const std::string folder = c.installed.find("credflow-agent") != std::string::npos
                                   ? std::string(CREDFLOW_MODULE_DIR)
                                   : m_run.Module().string();
    EXPECT_NE(c.installed.find("\nReadWritePaths=\"" + folder + "\"\n"), std::string::npos) << c.installed;
  }
}

TEST_F(PackageUnits, SystemdRatesTheUnitsWithinTheirLimits) {
  if (!HaveSystemdAnalyze()) GTEST_SKIP() << "systemd-analyze is not installed";
  std::ofstream(m_units / "controller.service") << InstalledControllerUnit();
  std::ofstream(m_units / "agent.service") << InstalledAgentUnit();
  struct Case {
    fs::path unit;
    double limit;
  };
  const Case cases[] = {
      {kPackaging / "kor-credflow-controller.service", 3.0},
      {kPackaging / "kor-credflow-agent.service", 5.0},
      {kPackaging / "kor-credflow-client.service", 3.0},
      {m_units / "controller.service", 3.0},
      {m_units / "agent.service", 5.0},
  };
  for (const Case& c : cases) {
    const double exposure = ExposureOf(c.unit, m_run.Root());
    EXPECT_GE(exposure, 0.0) << c.unit;
    EXPECT_LE(exposure, c.limit) << c.unit;
  }
}

}  // namespace
