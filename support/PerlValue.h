// CPerlValue and EscapeForPerl: a text made safe for the inside of a Perl
// double-quoted string.
#pragma once

#include "platform/CString.h"

// Puts a backslash in front of every character other than the letters A-Z
// and a-z, the digits and the twelve characters " ._,-:{}[]+#". Inside Perl
// double quotes a backslash before such a character stands for the character
// itself, so "$", "@", "\" and the quote lose their meaning. The text is
// rewritten only when something was escaped.
void EscapeForPerl(CString& strText);

class CPerlValue {
 public:
  explicit CPerlValue(const CString& strValue) : m_strValue(strValue) {}

  // The escaped form, computed on the first call.
  const CString& GetEscaped();

  CString m_strValue;
  CString m_strEscaped;
};
