#include "platform/Text.h"

namespace {

// Windows-1252 0x80..0x9F; 0 marks the five bytes the code page leaves undefined
// (they map to the C1 control of the same value, as Windows does).
const char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

int WideToCp1252(char16_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == c) return 0x80 + i;
    if (kCp1252High[i] == 0 && c == 0x80 + i) return c;
  }
  return -1;
}

}  // namespace

std::u16string AnsiToWide(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) {
    if (b >= 0x80 && b < 0xA0 && kCp1252High[b - 0x80]) out.push_back(kCp1252High[b - 0x80]);
    else out.push_back(b);
  }
  return out;
}

std::string WideToAnsi(std::u16string_view text, bool* pLossy) {
  std::string out;
  out.reserve(text.size());
  bool lossy = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    int b = WideToCp1252(c);
    if (b < 0) {
      lossy = true;
      out.push_back('?');
      // A surrogate pair is one character: one "?".
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) ++i;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  if (pLossy) *pLossy = lossy;
  return out;
}

size_t WideToAnsiBuffer(std::u16string_view text, char* pOut, size_t nOut) {
  size_t n = 0;
  for (size_t i = 0; i < text.size() && n < nOut; ++i) {
    char16_t c = text[i];
    int b = WideToCp1252(c);
    if (b < 0) {
      b = '?';
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) ++i;
    }
    pOut[n++] = static_cast<char>(b);
  }
  return n;
}

namespace {

// Lenient UTF-8 decoding; put(unit) receives the UTF-16 code units in order
// and returns false to stop.
template <typename Put>
void DecodeUtf8(std::string_view s, Put put) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!put(c)) return;
      ++i;
      continue;
    }
    int len;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else {
      if (!put(0xFFFD)) return;
      ++i;
      continue;
    }
    int k = 1;
    for (; k < len && i + k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) break;
      // Reject overlong forms and surrogates at the second byte, as the standard asks.
      if (k == 1) {
        if (c == 0xE0 && cc < 0xA0) break;
        if (c == 0xED && cc > 0x9F) break;
        if (c == 0xF0 && cc < 0x90) break;
        if (c == 0xF4 && cc > 0x8F) break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (k < len) {
      if (!put(0xFFFD)) return;
      i += k;
      continue;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      if (!put(static_cast<char16_t>(0xD800 + (cp >> 10)))) return;
      if (!put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)))) return;
    } else {
      if (!put(static_cast<char16_t>(cp))) return;
    }
  }
}

// UTF-8 encoding; put(bytes, count) receives one character's bytes at a time
// and returns false to stop.
template <typename Put>
void EncodeUtf8(std::u16string_view t, Put put) {
  for (size_t i = 0; i < t.size(); ++i) {
    char32_t cp = t[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (t[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    char b[4];
    size_t n;
    if (cp < 0x80) {
      b[0] = static_cast<char>(cp);
      n = 1;
    } else if (cp < 0x800) {
      b[0] = static_cast<char>(0xC0 | (cp >> 6));
      b[1] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp < 0x10000) {
      b[0] = static_cast<char>(0xE0 | (cp >> 12));
      b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      b[2] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      b[0] = static_cast<char>(0xF0 | (cp >> 18));
      b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      b[3] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 4;
    }
    if (!put(b, n)) return;
  }
}

}  // namespace

std::u16string Utf8ToWide(std::string_view s) {
  // Plain ASCII goes straight through; the rest from the first other byte on.
  size_t n = 0;
  while (n < s.size() && static_cast<unsigned char>(s[n]) < 0x80) ++n;
  std::u16string out(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
  if (n == s.size()) return out;
  out.reserve(s.size());
  s.remove_prefix(n);
  DecodeUtf8(s, [&out](char16_t c) {
    out.push_back(c);
    return true;
  });
  return out;
}

std::string WideToUtf8(std::u16string_view t) {
  size_t n = 0;
  while (n < t.size() && t[n] < 0x80) ++n;
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(t[i]);
  if (n == t.size()) return out;
  out.reserve(t.size() + (t.size() - n) * 2);
  t.remove_prefix(n);
  EncodeUtf8(t, [&out](const char* p, size_t k) {
    out.append(p, k);
    return true;
  });
  return out;
}

size_t Utf8ToWideBuffer(std::string_view bytes, char16_t* pOut, size_t nOut) {
  const size_t nAscii = bytes.size() < nOut ? bytes.size() : nOut;
  size_t n = 0;
  while (n < nAscii && static_cast<unsigned char>(bytes[n]) < 0x80) {
    pOut[n] = static_cast<unsigned char>(bytes[n]);
    ++n;
  }
  if (n == bytes.size() || n == nOut) return n;
  bytes.remove_prefix(n);
  DecodeUtf8(bytes, [pOut, nOut, &n](char16_t c) {
    if (n == nOut) return false;
    pOut[n++] = c;
    return true;
  });
  return n;
}

size_t WideToUtf8Buffer(std::u16string_view text, char* pOut, size_t nOut) {
  // Plain ASCII goes straight through; the rest from the first other
  // character on.
  const size_t nAscii = text.size() < nOut ? text.size() : nOut;
  size_t n = 0;
  while (n < nAscii && text[n] < 0x80) {
    pOut[n] = static_cast<char>(text[n]);
    ++n;
  }
  if (n == text.size() || n == nOut) return n;
  text.remove_prefix(n);
  EncodeUtf8(text, [pOut, nOut, &n](const char* p, size_t k) {
    if (nOut - n < k) return false;
    for (size_t i = 0; i < k; ++i) pOut[n++] = p[i];
    return true;
  });
  return n;
}

CStringArray SplitUtf8Lines(std::string_view bytes) {
  CStringArray lines;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) end = bytes.size();
    size_t len = end - pos;
    if (len > 0 && bytes[pos + len - 1] == '\r') --len;
    lines.push_back(FromUtf8(bytes.substr(pos, len)));
    pos = end + 1;
  }
  return lines;
}
