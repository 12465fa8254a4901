// The manual pages against the programs' own help: every option a help text
// names is in the page, and every option the page gives is one the program
// names in its help.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/ControllerRun.h"

namespace {

const fs::path kModule = CREDFLOW_MODULE_DIR;
const fs::path kPages = fs::path(CREDFLOW_SOURCE_DIR) / "packaging" / "man";

// What a program prints on both streams for the arguments; the help must
// end with exit status 0.
std::string HelpOf(const std::string& program, const std::vector<std::string>& args) {
  std::string cmd = "'";
  cmd += (kModule / program).string();
  cmd += "'";
  for (const std::string& a : args) {
    cmd += " '";
    cmd += a;
    cmd += "'";
  }
  cmd += " 2>&1 </dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd << "\n" << out;
  }
  return out;
}

// The options a text names: "-install", "--host", "/v", "/?"; in lower case.
std::set<std::string> OptionsIn(const std::string& text) {
  static const std::regex option("--?[a-z?][a-z0-9-]*|/[a-z?]{1,2}");
  std::set<std::string> options;
  std::string word;
  auto flush = [&] {
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::regex_match(word, option)) options.insert(word);
    word.clear();
  };
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '?' || c == '/' || c == '-') word += c;
    else flush();
  }
  flush();
  return options;
}

// The lines of a page's sections whose heading holds one of the names, less
// the indented lines (the descriptions): the terms the page defines.
std::string TermsOf(const std::string& page, const std::vector<std::string>& sections) {
  std::istringstream in(page);
  std::string line, terms;
  bool bIn = false;
  while (std::getline(in, line)) {
    if (line.rfind("# ", 0) == 0) {
      bIn = false;
      for (const std::string& s : sections) bIn = bIn || line.find(s) != std::string::npos;
      continue;
    }
    if (bIn && !line.empty() && line[0] != '\t' && line.rfind("```", 0) != 0) terms += line + "\n";
  }
  return terms;
}

std::string Listed(const std::set<std::string>& s) {
  std::string r;
  for (const std::string& x : s) {
    r += ' ';
    r += x;
  }
  return r;
}

struct Program {
  std::string name;
  std::string page;
  std::vector<std::vector<std::string>> helps;
};

const Program kPrograms[] = {
    {"credflow-controller", "credflow-controller.8.scd", {{"--help"}}},
    {"credflow-admin",
     "credflow-admin.8.scd",
     {{"--help"},
      {"reg", "/?"},
      {"reg", "query", "/?"},
      {"reg", "add", "/?"},
      {"reg", "delete", "/?"},
      {"reg", "export", "/?"},
      {"reg", "import", "/?"},
      {"keys", "/?"},
      {"notify", "--help"},
      {"agent", "--help"},
      {"retry", "--help"},
      {"status", "--help"}}},
    {"credflow-agent", "credflow-agent.8.scd", {{"--help"}}},
    {"credflow-cmd", "credflow-cmd.1.scd", {{"--help"}}},
    {"credflow-client", "credflow-client.8.scd", {{"--help"}}},
};

TEST(ManPages, GiveEveryOptionOfTheHelpAndNoOtherOption) {
  for (const Program& p : kPrograms) {
    const std::string page = CControllerRun::ReadText(kPages / p.page);
    ASSERT_FALSE(page.empty()) << p.page;
    std::string help;
    for (const auto& args : p.helps) {
      help += HelpOf(p.name, args);
    }
    const std::set<std::string> inHelp = OptionsIn(help), inPage = OptionsIn(page);
    std::set<std::string> missing, unknown;
    for (const std::string& o : inHelp)
      if (!inPage.count(o)) missing.insert(o);
    for (const std::string& o : OptionsIn(TermsOf(page, {"OPTIONS", "COMMANDS", "SYNOPSIS"})))
      if (!inHelp.count(o)) unknown.insert(o);
    EXPECT_TRUE(missing.empty()) << p.page << " lacks the options" << Listed(missing) << " of the help:\n" << help;
    EXPECT_TRUE(unknown.empty()) << p.page << " gives options the help does not name:" << Listed(unknown);
  }
}

// The agent's configuration words: the help's list and the page's are the
// same.
TEST(ManPages, AgentPageGivesTheConfigurationWordsOfTheHelp) {
  const std::string help = HelpOf("credflow-agent", {"--help"});
  std::set<std::string> inHelp;
  {
    std::istringstream in(help);
    std::string line;
    bool bIn = false, bSeen = false;
    static const std::regex words("^  ([a-z][a-z0-9]*(?:, [a-z][a-z0-9]*)*),? .*");
    while (std::getline(in, line)) {
      if (line.rfind("Configuration:", 0) == 0) {
        bIn = true;
        continue;
      }
      if (!bIn) continue;
      if (line.rfind("  ", 0) == 0) bSeen = true;
      else if (bSeen && !line.empty()) break;
      std::smatch m;
      if (!std::regex_match(line, m, words)) continue;
      std::string list = m[1].str();
      for (size_t at = 0; at != std::string::npos;) {
        const size_t comma = list.find(", ", at);
        inHelp.insert(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        at = comma == std::string::npos ? comma : comma + 2;
      }
    }
  }
  ASSERT_GE(inHelp.size(), 10u) << help;
  std::set<std::string> inPage;
  const std::string terms = TermsOf(CControllerRun::ReadText(kPages / "credflow-agent.8.scd"), {"CONFIGURATION"});
  static const std::regex bold("\\*([a-z][a-z0-9]*)\\*");
  for (std::sregex_iterator it(terms.begin(), terms.end(), bold), end; it != end; ++it) inPage.insert((*it)[1].str());
  EXPECT_EQ(Listed(inHelp), Listed(inPage));
}

// The operations of credflow-admin's keys and retry commands, as their help
// lists them ("  KEYS GENERATE Slot", "  list   prints"): the page's synopsis
// and its commands name each one.
TEST(ManPages, AdminPageNamesEveryOperationOfTheHelp) {
  const std::string page = CControllerRun::ReadText(kPages / "credflow-admin.8.scd");
  const std::string synopsis = TermsOf(page, {"SYNOPSIS"}), commands = TermsOf(page, {"COMMANDS"});
  struct Command {
    std::vector<std::string> args;
    std::regex line;
  } commandsOfHelp[] = {
      {{"keys", "/?"}, std::regex("^  KEYS ([A-Z]+)\\b.*")},
      {{"retry", "--help"}, std::regex("^  ([a-z]+)  +[a-z].*")},
  };
  for (const Command& c : commandsOfHelp) {
    std::istringstream in(HelpOf("credflow-admin", c.args));
    std::string line;
    size_t nOperations = 0;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_match(line, m, c.line)) continue;
      std::string op = m[1].str();
      for (char& ch : op) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      ++nOperations;
      EXPECT_NE(synopsis.find("*" + op + "*"), std::string::npos)
          << c.args[0] << " " << op << " is not in the synopsis";
      EXPECT_NE(commands.find("*" + c.args[0] + " " + op + "*"), std::string::npos)
          << c.args[0] << " " << op << " is not in the commands";
    }
    EXPECT_GE(nOperations, 3u) << c.args[0];
  }
}

}  // namespace
