// The byte form of retry entries and of the retry journal's records:
// little-endian numbers, texts as UTF-16 code units with their count.
// Shared by the list (RetryList.cpp) and the former file's reader
// (RetryFile.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "listener/RetryList.h"

namespace retrycodec {

class CWriter {
 public:
  explicit CWriter(std::string& out) : m_out(out) {}
  void U8(std::uint8_t v) { m_out.push_back(static_cast<char>(v)); }
  void U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m_out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void U64(std::uint64_t v) {
    U32(static_cast<std::uint32_t>(v));
    U32(static_cast<std::uint32_t>(v >> 32));
  }
  void I64(std::int64_t v) { U64(static_cast<std::uint64_t>(v)); }
  void Text(const CString& s) {
    U32(static_cast<std::uint32_t>(s.GetLength()));
    for (char16_t ch : s.Str()) {
      m_out.push_back(static_cast<char>(ch & 0xFF));
      m_out.push_back(static_cast<char>(ch >> 8));
    }
  }
  void List(const CStringArray& a) {
    U32(static_cast<std::uint32_t>(a.size()));
    for (const CString& s : a) Text(s);
  }

 private:
  std::string& m_out;
};

class CReader {
 public:
  CReader(const char* p, size_t n) : m_p(reinterpret_cast<const unsigned char*>(p)), m_n(n) {}
  bool U8(std::uint8_t& v) {
    if (m_n - m_pos < 1) return false;
    v = m_p[m_pos++];
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (m_n - m_pos < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(m_p[m_pos + i]) << (8 * i);
    m_pos += 4;
    return true;
  }
  bool U64(std::uint64_t& v) {
    std::uint32_t lo = 0, hi = 0;
    if (!U32(lo) || !U32(hi)) return false;
    v = (static_cast<std::uint64_t>(hi) << 32) | lo;
    return true;
  }
  bool I64(std::int64_t& v) {
    std::uint64_t u = 0;
    if (!U64(u)) return false;
    v = static_cast<std::int64_t>(u);
    return true;
  }
  bool Text(CString& s) {
    std::uint32_t n = 0;
    if (!U32(n) || (m_n - m_pos) / 2 < n) return false;
    std::u16string text(n, u'\0');
    for (std::uint32_t i = 0; i < n; ++i, m_pos += 2) {
      text[i] = static_cast<char16_t>(m_p[m_pos] | (m_p[m_pos + 1] << 8));
    }
    s = CString(std::move(text));
    return true;
  }
  bool List(CStringArray& a) {
    std::uint32_t n = 0;
    // Every text takes at least its 4-byte count: a count the bytes cannot
    // hold is refused before anything is reserved.
    if (!U32(n) || (m_n - m_pos) / 4 < n) return false;
    a.clear();
    a.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      CString s;
      if (!Text(s)) return false;
      a.push_back(std::move(s));
    }
    return true;
  }
  // A count of items of at least nMinBytes each that the bytes left can hold.
  bool Count(std::uint32_t& n, size_t nMinBytes) { return U32(n) && (m_n - m_pos) / nMinBytes >= n; }
  bool AtEnd() const { return m_pos == m_n; }

 private:
  const unsigned char* m_p;
  size_t m_n;
  size_t m_pos = 0;
};

// The entry's fields as the former file held them (its sequence number
// apart).
inline void EncodeEntry(CWriter& w, const CRetryEntry& e) {
  w.Text(e.m_strAddress);
  w.Text(e.m_strLabel);
  w.Text(e.m_strUserName);
  w.U32(static_cast<std::uint32_t>(e.m_nPort));
  w.I64(e.m_tQueued);
  w.I64(e.m_tLastAttempt);
  w.List(e.m_astrMasks);
  w.List(e.m_astrScript);
}

inline bool DecodeEntry(CReader& r, CRetryEntry& e) {
  std::uint32_t port = 0;
  if (!r.Text(e.m_strAddress) || !r.Text(e.m_strLabel) || !r.Text(e.m_strUserName) || !r.U32(port)) return false;
  e.m_nPort = static_cast<int>(port);
  return r.I64(e.m_tQueued) && r.I64(e.m_tLastAttempt) && r.List(e.m_astrMasks) && r.List(e.m_astrScript);
}

}  // namespace retrycodec
