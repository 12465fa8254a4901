// The security authority's list of notification packages: the REG_MULTI_SZ
// "Notification Packages" of HKLM\SYSTEM\CurrentControlSet\Control\Lsa,
// whose DLLs (named without ".dll", found in the system folder) the
// authority loads at its start and calls for every password change.
//
// Adding and removing a package keeps every other name of the list, in its
// order and as written; names compare without regard to case, as the
// system loads them. Adding a name the list holds and removing one it does
// not hold leave the value as it is, unwritten.
//
// Thread safety: the functions keep no state; two processes editing the
// value at once may lose one's edit (the system's own tools have the same
// window).
#pragma once

#include "platform/CString.h"
#include "platform/Types.h"

inline constexpr char16_t kLsaKeyPath[] = u"SYSTEM\\CurrentControlSet\\Control\\Lsa";
inline constexpr char16_t kNotificationPackagesValue[] = u"Notification Packages";
// This product's package.
inline constexpr char16_t kFilterPackageName[] = u"credflow-filter";

// The names in the list (none when the value is missing). 0 or the
// registry's error (the key missing included).
LONG ReadNotificationPackages(CStringArray& astrPackages);

// Adds strName at the end of the list (creating the value when it is
// missing). 0 or the registry's error; *pbChanged tells whether the value
// was written.
LONG AddNotificationPackage(const CString& strName, bool* pbChanged);

// Takes every entry of strName out of the list. 0 or the registry's error.
LONG RemoveNotificationPackage(const CString& strName, bool* pbChanged);
