// credflow-filter.dll: the password filter, a notification package of the
// local security authority. The system loads it at start when its name is
// in "Notification Packages" and calls its three entries for every password
// set or changed on this domain controller; the work is filter/FilterEntry's.
//
// The entries have the system's documented signatures and are exported by
// name alone (credflow-filter.def). The system owns the strings: their
// Length is in bytes, and they carry no terminating zero.
#include <windows.h>

#include <ntsecapi.h>

#include "filter/FilterEntry.h"

namespace {

const char16_t* Chars(PUNICODE_STRING p) {
  return p && p->Buffer ? reinterpret_cast<const char16_t*>(p->Buffer) : nullptr;
}

std::size_t Count(PUNICODE_STRING p) { return p && p->Buffer ? p->Length / sizeof(WCHAR) : 0; }

// The filter leaves work on threads of its own that may outlast a call (a
// check answered late); the DLL is never unloaded under them. The security
// authority never unloads a package anyway.
void PinOnce() {
  static const bool s_bPinned = [] {
    HMODULE h = nullptr;
    return ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                reinterpret_cast<LPCWSTR>(&PinOnce), &h) != FALSE;
  }();
  (void)s_bPinned;
}

}  // namespace

extern "C" {

BOOLEAN NTAPI InitializeChangeNotify(void) {
  PinOnce();
  return filter::Initialize() ? TRUE : FALSE;
}

BOOLEAN NTAPI PasswordFilter(PUNICODE_STRING AccountName, PUNICODE_STRING FullName, PUNICODE_STRING Password,
                             BOOLEAN SetOperation) {
  PinOnce();
  return filter::CheckPassword(Chars(AccountName), Count(AccountName), Chars(FullName), Count(FullName),
                               Chars(Password), Count(Password), SetOperation != FALSE)
             ? TRUE
             : FALSE;
}

NTSTATUS NTAPI PasswordChangeNotify(PUNICODE_STRING UserName, ULONG RelativeId, PUNICODE_STRING NewPassword) {
  PinOnce();
  return static_cast<NTSTATUS>(
      filter::NotifyChange(Chars(UserName), Count(UserName), RelativeId, Chars(NewPassword), Count(NewPassword)));
}

}  // extern "C"
