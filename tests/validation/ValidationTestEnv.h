// The environment of the validation tests: one folder per test process
// holding TEMP, the registry file and the test's own files; PATH starts with
// the install tree's Perl folder as the start-up puts it there, and COMSPEC
// names the built command interpreter.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/Module.h"
#include "platform/Text.h"
#include "support/ControllerSettings.h"
#include "tests/common/DomainController.h"
#include "tests/common/ProcessFolder.h"
#include "tests/common/Settings.h"

namespace validationtest {

namespace fs = std::filesystem;

inline fs::path& Root() {
  static fs::path root;
  return root;
}

class CEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Root() = PrepareProcessFolder("credflow-validation-", "temp");
    ::unsetenv("NTLM_USER_FILE");
  }
  void TearDown() override { fs::remove_all(Root()); }
};

// Makes the file the validation script: "Settings strValidation0", chosen by
// "Settings m_nScriptValid" 0.
inline void UseValidationScript(const fs::path& file) {
  SetSetting(CControllerSettings::kScriptValid, 0);
  SetSetting(u"Settings strValidation0", file.string());
}

// A script file of the test's own.
inline fs::path WriteScript(const std::string& name, const std::string& text) {
  fs::path p = Root() / name;
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

inline fs::path SampleValidationScript() {
  return fs::path(CREDFLOW_SOURCE_DIR) / "site" / "Scripts" / "Pwd_Validation.txt";
}

// A domain controller of the test's own, started. A host without the
// packages fails the test (./test.sh deps installs them); the caller skips
// the test first when CDomainController::CanMakeNamespaces() is false.
inline ::testing::AssertionResult StartDomainController(std::optional<CDomainController>& dc) {
  const std::string strMissing = CDomainController::Missing();
  if (!strMissing.empty()) return ::testing::AssertionFailure() << "no domain controller: " << strMissing;
  dc.emplace();
  if (!dc->Ready() || !dc->Start()) {
    const std::string strError = dc->Error();
    dc.reset();
    return ::testing::AssertionFailure() << "the domain controller did not start: " << strError;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace validationtest
