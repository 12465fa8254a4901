// The environment of the script tests: one folder per test process, holding
// TEMP (with a blank in its name, so that every path of a run needs quoting)
// and a module directory with the site's scripts; PATH starts with the
// install tree's Perl folder as the start-up puts it there, and COMSPEC names
// the built command interpreter.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/Folder.h"
#include "platform/Module.h"
#include "platform/Text.h"
#include "script/AppPaths.h"
#include "tests/common/ProcessFolder.h"

// Readable test failures for texts.
inline void PrintTo(const CString& s, std::ostream* os) { *os << '"' << ToUtf8(s) << '"'; }

namespace scripttest {

namespace fs = std::filesystem;

inline fs::path& Root() {
  static fs::path root;
  return root;
}

class CEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Root() = PrepareProcessFolder("credflow-script ", "temp dir"); }
  void TearDown() override { fs::remove_all(Root()); }
};

inline CString WorkDir() { return GetAppPaths().GetWorkingDirectory(); }

// The names of the run files in the working directory.
inline CStringArray RunFiles() { return ListFiles(WorkDir(), u"KOR-"); }

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline CString SiteScript(const char* name) {
  return FromUtf8(std::string(CREDFLOW_SOURCE_DIR) + "/site/Scripts/" + name);
}

}  // namespace scripttest
