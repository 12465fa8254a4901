// What the end-to-end tests read back: the agents' proof files hold an
// account and the MD5 digest of its new password per line, as the tests'
// common scripts write them ("alice 3f2a..."), and the logs are searched
// for how often a line occurs.
#pragma once

#include <cstdio>
#include <string>

#include "crypto/Md5.h"

// The tests' UNIX common script: ChangePassword appends the account and the
// digest of the password to the file CREDFLOW_TEST_ACCOUNTS names and
// reports the change; strEcho is Perl it runs in between.
inline std::string ProofCommonScript(const std::string& strEcho = std::string()) {
  return R"(use strict;
use warnings;
use Digest::MD5 qw(md5_hex);

sub ChangePassword {
    my ($user, $password) = @_;
    open(my $f, '>>', $ENV{CREDFLOW_TEST_ACCOUNTS}) or do { print "{{SE cannot write: $!\n"; return 0; };
    print $f "$user " . md5_hex($password) . "\n";
    close($f);
)" + strEcho + R"(    print "{{OK Password changed for $user\n";
    return 1;
}
)";
}

// The password's digest as Perl's md5_hex gives it.
inline std::string Md5Hex(const std::string& s) {
  CMd5 md5;
  md5.Init();
  md5.Update(s.data(), static_cast<DWORD>(s.size()));
  BYTE digest[CMd5::kDigestBytes];
  md5.Final(digest);
  std::string hex;
  char buf[3];
  for (BYTE b : digest) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

// How often the text holds what, counted without overlaps.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}
