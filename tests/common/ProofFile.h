// What the end-to-end tests read back: the agents' proof files hold an
// account and the MD5 digest of its new password per line, as the tests'
// common scripts write them ("alice 3f2a..."), and the logs are searched
// for how often a line occurs.
#pragma once

#include <cstdio>
#include <string>

#include "crypto/Md5.h"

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
