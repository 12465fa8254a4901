// Code page conversions between UTF-16 texts and bytes.
//
// The ANSI code page is Windows-1252, the code page of the Windows hosts the
// peers run on: characters it cannot hold become "?". UTF-8 is converted
// leniently both ways: invalid input becomes U+FFFD, never a refusal.
#pragma once

#include <string>
#include <string_view>

#include "platform/CString.h"

// ANSI (Windows-1252) bytes to UTF-16. Every byte maps to one code unit.
std::u16string AnsiToWide(std::string_view bytes);
// UTF-16 to ANSI bytes. Sets *pLossy when some character became "?".
std::string WideToAnsi(std::u16string_view text, bool* pLossy = nullptr);
// UTF-16 to ANSI bytes into a caller's buffer, without allocating (for texts
// that hold secrets). Converts as WideToAnsi does, stops when nOut bytes are
// written and returns the number of bytes written; no terminator is added.
size_t WideToAnsiBuffer(std::u16string_view text, char* pOut, size_t nOut);
// Lenient UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string Utf8ToWide(std::string_view bytes);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string WideToUtf8(std::u16string_view text);
// The same two conversions into a caller's buffer, without allocating (for
// texts that hold secrets). They stop before a code unit or character that
// would not fit in nOut and return the number of units or bytes written; no
// terminator is added. UTF-8 input never needs more units than it has bytes;
// UTF-16 input never needs more than 3 bytes per unit.
size_t Utf8ToWideBuffer(std::string_view bytes, char16_t* pOut, size_t nOut);
size_t WideToUtf8Buffer(std::u16string_view text, char* pOut, size_t nOut);

inline CString FromAnsi(std::string_view bytes) { return CString(AnsiToWide(bytes)); }
inline CString FromUtf8(std::string_view bytes) { return CString(Utf8ToWide(bytes)); }
inline std::string ToAnsi(const CString& s, bool* pLossy = nullptr) { return WideToAnsi(s.Str(), pLossy); }
inline std::string ToUtf8(const CString& s) { return WideToUtf8(s.Str()); }

// The lines of UTF-8 text: LF ends a line, a CR before it goes; a last line
// without an end is kept, and nothing follows a final line end.
CStringArray SplitUtf8Lines(std::string_view bytes);
