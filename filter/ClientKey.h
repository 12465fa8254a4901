// The client's configuration on a Windows domain controller: the values of
// the key HKLM\SOFTWARE\Tarvox AG\KORCredFlow\Client, named by the words of
// the Linux client's credflow-client.cfg.
//
// Each value stands for the lines of that word: a REG_MULTI_SZ ("controller",
// "include", "exclude", "include-group", "exclude-group") for one line per
// string, a REG_DWORD ("timeout", "validate") for one line of its decimal
// number, a REG_SZ or REG_EXPAND_SZ (the others) for one line of its text,
// an expandable one with its environment variables expanded. Values of other
// types are reported, never guessed at.
//
// The key is read afresh at every use, so a changed value takes effect at
// the next password change without a restart of the domain controller.
//
// Thread safety: the functions keep no state.
#pragma once

#include <vector>

#include "platform/CString.h"
#include "platform/Registry.h"

// Below HKEY_LOCAL_MACHINE.
inline constexpr char16_t kClientKeyPath[] = u"SOFTWARE\\Tarvox AG\\KORCredFlow\\Client";

// One "word value" line.
struct CClientKeyLine {
  CString strWord;
  CString strValue;
};

// Reads the key's values, in the key's order, as lines. 0 when read (a
// missing key reads as no lines), else the registry's error. astrProblems
// gets one text for each value that was left out, naming it and its type.
LONG ReadClientKeyLines(std::vector<CClientKeyLine>& lines, CStringArray& astrProblems);

// The strings of a REG_MULTI_SZ value's bytes (UTF-16LE, each string ended
// by a zero, the list by one more; a list without its last zeros is read up
// to its end). Empty strings inside the list are kept out.
CStringArray ParseMultiString(const BYTE* pData, DWORD cbData);
// The bytes of a REG_MULTI_SZ value holding the strings.
std::vector<BYTE> MakeMultiString(const CStringArray& astrValues);
