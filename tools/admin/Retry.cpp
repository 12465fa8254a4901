// credflow-admin retry: the retry list of this machine's controller.
//
//   retry list    the entries queued in the retry file, without their script
//                 lines or the texts they hide
//   retry show    the same listing, and asks the running controller to list
//                 the retry list in its log at its next idle pass
//                 ("Retry-Show-Status")
//   retry clear   asks it to delete every entry, with a listing in its log
//                 ("Retry-Clear-List")
#include <cstdio>
#include <string>

#include "listener/RetryList.h"
#include "platform/Module.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "support/RegistryKey.h"
#include "tools/admin/Commands.h"

namespace {

const char* const kUsage =
    "Usage: credflow-admin retry list | show | clear\n"
    "\n"
    "  list   prints the deliveries queued in the retry file (retry-list.journal\n"
    "         in the folder CREDFLOW_DATA_DIR names, else beside the registry\n"
    "         file; on Windows in KOR\\CredFlow below the common application\n"
    "         data folder):\n"
    "         position, target, address, port, user name, when queued and when\n"
    "         last tried. Script lines and passwords are never shown.\n"
    "  show   prints the same listing, and asks the controller to write the\n"
    "         retry status to its log at its next idle pass.\n"
    "  clear  asks the controller to delete every queued delivery at its next\n"
    "         idle pass; the entries are listed in its log.\n"
    "\n"
    "Return Code: 0 - Successful, 1 - Failed\n";

void Print(const CString& s) {
  const std::string text = ToUtf8(s) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

CString TimeText(std::int64_t t) { return CTime(static_cast<std::time_t>(t)).Format(u"%d-%b-%Y %H:%M:%S"); }

// A value of the product key, read without making the key or the registry
// file: a list that is only looked at leaves nothing behind.
DWORD ReadProductValue(LPCWSTR lpszName) {
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, KEY_READ, &hKey) != ERROR_SUCCESS) return 0;
  BYTE data[4] = {};
  DWORD dwType = 0, dwSize = sizeof data;
  const LONG nResult = RegQueryValueExW(hKey, lpszName, nullptr, &dwType, data, &dwSize);
  RegCloseKey(hKey);
  if (nResult != ERROR_SUCCESS) return 0;
  return static_cast<DWORD>(data[0]) | static_cast<DWORD>(data[1]) << 8 | static_cast<DWORD>(data[2]) << 16 |
         static_cast<DWORD>(data[3]) << 24;
}

int List() {
  if (ReadProductValue(kRetryInMemoryValue) == 1) {
    std::fprintf(stderr, "ERROR: The retry list is kept in memory only (\"%s\" is 1 in the product key).\n",
                 ToUtf8(CString(kRetryInMemoryValue)).c_str());
    return 1;
  }
  CString strPath, strProblem;
  if (!RetryJournalPath(strPath, strProblem)) {
    std::fprintf(stderr, "ERROR: %s\n", ToUtf8(strProblem).c_str());
    return 1;
  }
  std::vector<CRetryEntry> entries;
  size_t nPending = 0;
  if (FileExists(strPath)) {
    // The key is read, never made: a list without its key is not this
    // controller's.
    std::unique_ptr<CRetryStore> pStore = MakeRetryStore(&strProblem, false, true);
    if (!pStore) {
      std::fprintf(stderr, "ERROR: %s\n", ToUtf8(strProblem).c_str());
      return 1;
    }
    CString strReport;
    if (CRetryList::ReadKept(strPath, pStore->key, entries, strReport, &nPending) < 0) {
      std::fprintf(stderr, "ERROR: %s\n", ToUtf8(strReport).c_str());
      return 1;
    }
    if (!strReport.IsEmpty()) std::fprintf(stderr, "WARNING: %s\n", ToUtf8(strReport).c_str());
  }
  Print(FormatText(u"Retry file: %s", strPath));
  Print(FormatText(u"Entries ...: %d", static_cast<int>(entries.size())));
  // Requests accepted whose agents the main analysis had not chosen yet when
  // the controller stopped: it runs them again at its next start.
  if (nPending > 0) {
    Print(FormatText(u"Accepted ....: %d, to be forwarded at the next start", static_cast<int>(nPending)));
  }
  int n = 0;
  for (const CRetryEntry& e : entries) {
    Print(u"");
    Print(FormatText(u"  Entry .......: %d", ++n));
    Print(FormatText(u"    Target ......: %s", e.m_strLabel));
    Print(FormatText(u"    Address .....: %s", e.m_strAddress));
    Print(FormatText(u"    Port ........: %d", e.m_nPort));
    Print(FormatText(u"    Username ....: %s", e.m_strUserName));
    Print(FormatText(u"    Queued ......: %s", TimeText(e.m_tQueued)));
    Print(FormatText(u"    Last attempt : %s", TimeText(e.m_tLastAttempt)));
  }
  return 0;
}

int Request(const char16_t* pszValue, const char* pszDone) {
  CRegistryKey& key = GetProductRegistryKey();
  key.SetBool(pszValue, TRUE);
  if (!key.GetBool(pszValue, FALSE)) {
    std::fprintf(stderr, "ERROR: The request could not be written to the registry.\n");
    return 1;
  }
  std::printf("%s\n", pszDone);
  return 0;
}

}  // namespace

int RunRetry(const AdminArgs& args) {
  if (args.size() != 1 || args[0] == "-?" || args[0] == "/?" || args[0] == "--help") {
    std::fputs(kUsage, args.size() == 1 ? stdout : stderr);
    return args.size() == 1 ? 0 : 1;
  }
  const CString strVerb = FromUtf8(args[0]);
  if (strVerb.CompareNoCase(u"list") == 0) return List();
  // The product key, as the controller's log binds it.
  GetProductRegistryKey().SetPath(HKEY_LOCAL_MACHINE, kProductKeyPath);
  if (strVerb.CompareNoCase(u"show") == 0) {
    // The listing itself, and the controller's own in its log.
    const int nList = List();
    const int nRequest = Request(u"Retry-Show-Status",
                                 "The controller also writes the retry status to its log at its next idle pass.");
    return nList != 0 ? nList : nRequest;
  }
  if (strVerb.CompareNoCase(u"clear") == 0) {
    return Request(u"Retry-Clear-List",
                   "The controller clears the retry list at its next idle pass and lists what it deleted in its log.");
  }
  std::fprintf(stderr, "ERROR: Invalid syntax.\n%s", kUsage);
  return 1;
}
