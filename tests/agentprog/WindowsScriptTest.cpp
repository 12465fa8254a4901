// The sample site's common script of the Windows agents, run with the
// system's Perl against a credflow-setpw of the test's that records what it
// was given and answers as the test tells it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class WindowsScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("credflow-winscript-" + std::to_string(::getpid()));
    fs::create_directories(m_dir / "bin");
    // Records its arguments and its standard input; its answer and exit
    // status come from the files "answer" and "status".
    std::ofstream(m_dir / "bin/credflow-setpw") << "#!/bin/sh\n"
                                                   "d=" << m_dir.string() << "\n"
                                                   "echo \"$#:$*\" >\"$d/args\"\n"
                                                   "cat >\"$d/stdin\"\n"
                                                   "cat \"$d/answer\"\n"
                                                   "exit $(cat \"$d/status\")\n";
    fs::permissions(m_dir / "bin/credflow-setpw", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // Runs the common script with the line appended; its output.
  std::string Run(const std::string& strLine, const std::string& strAnswer = "Password changed for x",
                  int nStatus = 0) {
    std::ofstream(m_dir / "answer") << strAnswer << "\n";
    std::ofstream(m_dir / "status") << nStatus << "\n";
    fs::remove(m_dir / "args");
    fs::remove(m_dir / "stdin");
    std::ofstream script(m_dir / "script.pl");
    script << ReadAll(CREDFLOW_SOURCE_DIR "/site/Scripts/Common_WINDOWS.txt") << strLine << "\n";
    script.close();
    const std::string cmd = "PATH='" + (m_dir / "bin").string() + "':\"$PATH\" " CREDFLOW_PERL_PATH " '" +
                            (m_dir / "script.pl").string() + "' 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  fs::path m_dir;
};

TEST_F(WindowsScriptTest, TheAccountAndPasswordsGoOnStandardInputOnly) {
  EXPECT_EQ("{{OK Password changed for alice\n", Run("ChangePassword('alice', 'N3w \"pw\" x');"));
  EXPECT_EQ("0:\n", ReadAll(m_dir / "args"));
  EXPECT_EQ("alice\nN3w \"pw\" x\n", ReadAll(m_dir / "stdin"));

  EXPECT_EQ("{{OK Password changed for .\\bob\n", Run("ChangePassword('.\\\\bob', 'New-1', 'Old-1');"));
  EXPECT_EQ("0:\n", ReadAll(m_dir / "args"));
  EXPECT_EQ(".\\bob\nNew-1\nOld-1\n", ReadAll(m_dir / "stdin"));
}

TEST_F(WindowsScriptTest, TheToolsRefusalBecomesAnErrorMarkerWithItsText) {
  EXPECT_EQ("{{SE Password not changed for Administrator: Administrator is refused: a protected account\n",
            Run("ChangePassword('Administrator', 'x1');", "credflow-setpw: Administrator is refused: a protected account",
                2));
  EXPECT_EQ("{{SE Password not changed for carol: the password of carol was not changed: The password does not meet "
            "the password policy requirements. (code 2245)\n",
            Run("ChangePassword('carol', 'x1');",
                "credflow-setpw: the password of carol was not changed: The password does not meet the password "
                "policy requirements. (code 2245)",
                1));
}

TEST_F(WindowsScriptTest, WhatTheToolCouldMisreadIsRefusedBeforeItRuns) {
  struct {
    const char* line;
    const char* output;
  } const cases[] = {
      {"ChangePassword('DOMAIN\\\\dave', 'x1');", "{{SE Not an account name of this host: refused\n"},
      {"ChangePassword(\"eve\\nroot\", 'x1');", "{{SE Not an account name of this host: refused\n"},
      {"ChangePassword('a@b', 'x1');", "{{SE Not an account name of this host: refused\n"},
      {"ChangePassword('frank', \"x\\nAdministrator\");", "{{SE The password for frank cannot be set on this host\n"},
      {"ChangePassword('frank', '');", "{{SE The password for frank cannot be set on this host\n"},
      {"ChangePassword('frank', 'x1', \"o\\r\");", "{{SE The password for frank cannot be set on this host\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.output, Run(c.line)) << c.line;
    EXPECT_FALSE(fs::exists(m_dir / "stdin")) << c.line;
  }
}

}  // namespace
