// Helpers of the agent tests: a connected pair of loopback sockets, message
// bytes written out word by word, and the main log's captured lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "crypto/Blowfish.h"
#include "log/LogFile.h"
#include "platform/Socket.h"

using Bytes = std::vector<BYTE>;

// Appends 32-bit words, little-endian.
inline Bytes& AddWords(Bytes& b, std::initializer_list<DWORD> words) {
  for (DWORD w : words) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(w >> (8 * i)));
  }
  return b;
}
inline Bytes& AddBytes(Bytes& b, std::initializer_list<int> bytes) {
  for (int v : bytes) b.push_back(static_cast<BYTE>(v));
  return b;
}
inline Bytes Words(std::initializer_list<DWORD> words) {
  Bytes b;
  return AddWords(b, words);
}

// Blowfish-CBC of the body (from offset 16) under a key text given as bytes.
inline Bytes Encipher(Bytes message, const std::string& strKey) {
  CBlowfish cipher(strKey.data(), static_cast<int>(strKey.size()));
  EXPECT_TRUE(cipher.Encrypt(message.data() + 16, static_cast<DWORD>(message.size() - 16)));
  return message;
}
inline Bytes Decipher(Bytes message, const std::string& strKey) {
  CBlowfish cipher(strKey.data(), static_cast<int>(strKey.size()));
  EXPECT_TRUE(cipher.Decrypt(message.data() + 16, static_cast<DWORD>(message.size() - 16)));
  return message;
}

// Two ends of one loopback TCP connection.
struct SocketPair {
  SOCKET a, b;

  SocketPair() {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    SOCKADDR_IN addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
    int nLen = sizeof addr;
    if (bind(listener, reinterpret_cast<const SOCKADDR*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<SOCKADDR*>(&addr), &nLen) != 0) {
      ADD_FAILURE() << "loopback listener";
      return;
    }
    a = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(a, reinterpret_cast<const SOCKADDR*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "loopback connect";
      return;
    }
    b = accept(listener, nullptr, nullptr);
  }
};

// Writes all bytes to a socket.
inline bool WriteAll(const SOCKET& s, const Bytes& bytes) {
  size_t n = 0;
  while (n < bytes.size()) {
    int k = send(s, reinterpret_cast<const char*>(bytes.data()) + n, static_cast<int>(bytes.size() - n), 0);
    if (k <= 0) return false;
    n += static_cast<size_t>(k);
  }
  return true;
}

// Reads exactly n bytes from a socket (fewer when it closes).
inline Bytes ReadAll(const SOCKET& s, size_t n) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    int k = recv(s, reinterpret_cast<char*>(out.data()) + got, static_cast<int>(n - got), 0);
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  out.resize(got);
  return out;
}

// The main log captures its lines, with every trace level shown.
class LogCapture {
 public:
  LogCapture() {
    GetMainLog().SetTraceLevel(9);
    GetMainLog().StartCapture(FALSE);
  }
  ~LogCapture() {
    GetMainLog().StartCapture(FALSE);
    GetMainLog().SetVerbose(FALSE);
    GetMainLog().SetTraceLevel(0);
  }
  // Copied under the log's lock: an agent connection may still be writing.
  CStringArray Lines() const { return GetMainLog().CopySummary(); }
  bool Has(const CString& strLine) const {
    for (const CString& s : Lines()) {
      if (s == strLine) return true;
    }
    return false;
  }
  std::string Text() const {
    std::string out;
    for (const CString& s : Lines()) {
      for (char16_t c : s.Str()) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
      out.push_back('\n');
    }
    return out;
  }
};
