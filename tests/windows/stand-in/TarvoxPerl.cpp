// A stand-in for the Perl interpreter "TarvoxPerl" in the Windows tests run
// under Wine, where no Windows Perl is at hand. Run as a script run runs the
// interpreter (TarvoxPerl SCRIPT, its standard output and error redirected
// by the batch file), it reads the script's input block and answers:
//   - a script holding a line "# stand-in agent: ADDRESS PORT LABEL" (the
//     tests' main analysis) names that agent and the Perl line the agent is
//     to run, "ChangePassword('user', 'password');", as the sample main
//     analysis does;
//   - any other script is answered as the sample validation script answers
//     for the password's length: "{{SE ..." below eight characters, else
//     "{{OK ...".
// What it read goes to standard error as one line, so that a test sees the
// whole chain ran.
#include <cstdio>
#include <string>

namespace {

// The value of a line "my $input_NAME = "...";" of the input block, with
// the backslash escapes of a double-quoted Perl text taken off.
std::string InputValue(const std::string& text, const std::string& name) {
  const size_t at = text.find("$input_" + name + " ");
  if (at == std::string::npos) return std::string();
  size_t p = text.find('"', at);
  std::string value;
  if (p == std::string::npos) return value;
  for (++p; p < text.size() && text[p] != '"'; ++p) {
    if (text[p] == '\\' && p + 1 < text.size()) ++p;
    value += text[p];
  }
  return value;
}

// A text as a single-quoted Perl literal.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "TarvoxPerl stand-in: no script given\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[argc - 1], "rb");
  if (!f) {
    std::fprintf(stderr, "TarvoxPerl stand-in: cannot open %s\n", argv[argc - 1]);
    return 2;
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  size_t nLines = 0;
  for (char c : text) nLines += c == '\n';
  std::fprintf(stderr, "TarvoxPerl stand-in: %zu lines of %s\n", nLines, argv[argc - 1]);

  const std::string strPassword = InputValue(text, "password");
  const std::string kAgent = "# stand-in agent: ";
  const size_t at = text.find(kAgent);
  if (at != std::string::npos) {
    std::string agent = text.substr(at + kAgent.size());
    agent = agent.substr(0, agent.find_first_of("\r\n"));
    std::string user = InputValue(text, "username");
    user = user.substr(user.find('\\') == std::string::npos ? 0 : user.find('\\') + 1);
    std::printf("{{++ %s\nChangePassword(%s, %s);\n{{--\n", agent.c_str(), Quoted(user).c_str(),
                Quoted(strPassword).c_str());
    return 0;
  }
  if (strPassword.size() < 8) std::printf("{{SE The new password must be at least 8 characters long.\n");
  else std::printf("{{OK New password meets the password policy\n");
  return 0;
}
