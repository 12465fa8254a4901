// The links between the front page and the pages of docs/: every relative
// link names a file that is there, and every "#anchor" a heading of it.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/ControllerRun.h"

namespace {

const fs::path kSource = CREDFLOW_SOURCE_DIR;

// The anchors the headings of a page make: lower case, blanks to "-", other
// punctuation dropped.
std::set<std::string> AnchorsOf(const std::string& page) {
  std::set<std::string> anchors;
  std::istringstream in(page);
  std::string line;
  bool bCode = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) bCode = !bCode;
    if (bCode || line.empty() || line[0] != '#') continue;
    const size_t text = line.find_first_not_of('#');
    if (text == std::string::npos || line[text] != ' ') continue;
    std::string anchor;
    for (char c : line.substr(text + 1)) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (std::isalnum(u) || c == '-' || c == '_')
        anchor += static_cast<char>(std::tolower(u));
      else if (c == ' ')
        anchor += '-';
    }
    anchors.insert(anchor);
  }
  return anchors;
}

TEST(DocLinks, NameFilesAndHeadingsThatAreThere) {
  std::vector<fs::path> pages = {kSource / "README.md"};
  for (const auto& e : fs::directory_iterator(kSource / "docs"))
    if (e.path().extension() == ".md") pages.push_back(e.path());
  ASSERT_GE(pages.size(), 3u);
  static const std::regex link("\\]\\(([^)\\s]+)\\)");
  size_t nLinks = 0;
  for (const fs::path& page : pages) {
    const std::string text = CControllerRun::ReadText(page);
    for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
      const std::string target = (*it)[1].str();
      if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) continue;
      ++nLinks;
      const size_t hash = target.find('#');
      const std::string file = target.substr(0, hash);
      const fs::path to = file.empty() ? page : page.parent_path() / file;
      if (!fs::exists(to)) {
        ADD_FAILURE() << page.filename() << " links to " << target << ", which is not there";
        continue;
      }
      if (hash == std::string::npos || to.extension() != ".md") continue;
      EXPECT_EQ(AnchorsOf(CControllerRun::ReadText(to)).count(target.substr(hash + 1)), 1u)
          << page.filename() << " links to " << target << ": no such heading";
    }
  }
  EXPECT_GE(nLinks, 10u);
}

}  // namespace
