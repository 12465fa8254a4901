// A stand-in for the Perl interpreter "TarvoxPerl" in the Windows tests run
// under Wine, where no Windows Perl is at hand. Run as a script run runs the
// interpreter (TarvoxPerl SCRIPT, standard output and error redirected by the
// batch file), it reads the script and answers as the sample validation
// script does: "{{SE ..." when the script's password is shorter than eight
// characters, else "{{OK ...". What it read goes to standard error as one
// line, so that a test sees the whole chain ran.
#include <cstdio>
#include <cstring>
#include <string>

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
  // The input block's password line: my $input_password  = "...";
  const std::string key = "$input_password";
  size_t at = text.find(key);
  size_t nLength = 0;
  if (at != std::string::npos) {
    size_t q1 = text.find('"', at);
    size_t q2 = q1 == std::string::npos ? q1 : text.find('"', q1 + 1);
    if (q2 != std::string::npos) nLength = q2 - q1 - 1;
  }
  if (nLength < 8) std::printf("{{SE The new password must be at least 8 characters long.\n");
  else std::printf("{{OK New password meets the password policy\n");
  return 0;
}
