// Hiding secrets in texts that go to the log or the console.
//
// A mask list holds the texts that must never be shown: a password as
// received, the forms it takes in the scripts' files, and what scripts
// declare secret. MaskText replaces every occurrence of them by "########".
// Occurrences that overlap or touch (a password inside its own escaped form,
// "aa" in "aaa") are hidden together as one "########", so that neither the
// order of the list nor a partial match leaves characters of a longer form
// visible, and the number of "#" tells nothing about the secret's length.
#pragma once

#include "platform/CString.h"

// The text that stands for a hidden secret.
extern const char16_t kMaskText[];

// Hides in strText every occurrence of every text of astrMasks, case-
// sensitively; a text of one character only where no letter or digit stands
// beside it ("Bad a", "\"a\"", not "failed"). Afterwards no text of the list
// occurs so in strText, except one made of "#" only, which the mask itself
// may hold. An empty text of the list
// stands for an empty password: every "" becomes "########" in double quotes
// and every '' the same in single quotes, as a password in quotes would.
// Returns TRUE when the text changed.
BOOL MaskText(CString& strText, const CStringArray& astrMasks);

// The mask list of a password: the password as received, its escaped form
// (the input block of the scripts, EscapeForPerl) and the forms both take in
// the scripts' ANSI files when the code page cannot hold every character.
// An empty password gives a list of one empty text.
CStringArray MakePasswordMasks(const CString& strPassword);

// Adds to astrList each text of astrMore that it does not hold yet.
void AddMasks(CStringArray& astrList, const CStringArray& astrMore);
