// The environment of the validation tests: one folder per test process
// holding TEMP, the registry file and the test's own files; PATH starts with
// the install tree's Perl folder as the start-up puts it there, and COMSPEC
// names the built command interpreter.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Module.h"
#include "platform/Text.h"
#include "support/ControllerSettings.h"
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

}  // namespace validationtest
