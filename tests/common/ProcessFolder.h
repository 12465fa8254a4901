// The environment of a test process that runs scripts: one folder of its
// own holding TEMP and the registry file; PATH starts with the install
// tree's Perl folder as the start-up puts it there, COMSPEC names the built
// command interpreter and CREDFLOW_NTLM_HELPER the built old-password check.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

// PATH as the start-up leaves it: the Perl folder first.
inline std::string PathWithPerl() { return std::string(CREDFLOW_DIST_DIR) + "/KOR Perl/bin:/usr/bin:/bin"; }

// Makes the folder (strPrefix and the process id, below the system's
// temporary folder) with TEMP below it as strTempName, and points this
// process's environment at them. Returns the folder; the caller removes it.
inline std::filesystem::path PrepareProcessFolder(const std::string& strPrefix, const std::string& strTempName) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / (strPrefix + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / strTempName);
  ::setenv("TEMP", (root / strTempName).c_str(), 1);
  ::setenv("PATH", PathWithPerl().c_str(), 1);
  ::setenv("COMSPEC", CREDFLOW_MODULE_DIR "/credflow-cmd", 1);
  ::setenv("CREDFLOW_NTLM_HELPER", CREDFLOW_MODULE_DIR "/credflow-ntlm", 1);
  ::setenv("CREDFLOW_REGISTRY", (root / "registry.reg").c_str(), 1);
  ::unsetenv("PERL5LIB");
  return root;
}
