// reg export KEY FILE [/y] [--utf8] and reg import FILE.
#include <cstdio>

#include "platform/File.h"
#include "platform/Module.h"
#include "platform/Text.h"
#include "tools/admin/Reg.h"

namespace reg {

namespace {

const char* const kExportUsage =
    "REG EXPORT KeyName FileName [/y] [--utf8]\n"
    "\n"
    "  Keyname    HKLM\\SubKey or HKEY_LOCAL_MACHINE\\SubKey\n"
    "  FileName   The name of the disk file to export.\n"
    "  /y         Force overwriting the existing file without prompt.\n"
    "  --utf8     Write UTF-8 with LF line ends, for reading and editing on\n"
    "             Linux, in place of the Windows form.\n"
    "\n"
    "The file is written as the Windows registry editor writes it: \"Windows\n"
    "Registry Editor Version 5.00\", UTF-16LE with a byte-order mark, CR LF line\n"
    "ends, so that a Windows machine imports it unchanged. Either form imports\n"
    "here. The file is readable by the owner only, as it may hold security keys.\n"
    "\n"
    "Examples:\n"
    "\n"
    "  REG EXPORT \"HKLM\\SOFTWARE\\Tarvox AG\" credflow-backup.reg\n"
    "  REG EXPORT \"HKLM\\SOFTWARE\\Tarvox AG\" credflow-backup.reg --utf8\n";

const char* const kImportUsage =
    "REG IMPORT FileName\n"
    "\n"
    "  FileName  The name of the disk file to import (a file of the registry\n"
    "            editor: UTF-16 or UTF-8, \"Windows Registry Editor Version 5.00\"\n"
    "            or \"REGEDIT4\"). It is applied whole, or not at all.\n"
    "\n"
    "Examples:\n"
    "\n"
    "  REG IMPORT credflow-backup.reg\n";

// Larger files are no registry exports of this system.
constexpr std::uint64_t kMaxImportBytes = 64ull << 20;

}  // namespace

int RunExport(const AdminArgs& args) {
  std::vector<std::string> positional;
  bool overwrite = false;
  RegTextEncoding encoding = RegTextEncoding::kUtf16;
  for (const std::string& a : args) {
    if (IsOption(a, "?") || a == "--help") {
      std::fputs(kExportUsage, stdout);
      return kExitOk;
    }
    if (IsOption(a, "y")) overwrite = true;
    else if (a == "--utf8" || IsOption(a, "utf8")) encoding = RegTextEncoding::kUtf8;
    else if (IsViewOption(a)) continue;
    else positional.push_back(a);
  }
  if (positional.size() != 2) return SyntaxError("EXPORT");
  CKeyName key;
  if (!ParseKeyName(positional[0], key)) return InvalidKeyName("EXPORT");
  CString file = FromUtf8(positional[1]);

  std::string text;
  LONG r = RegExportKey(key.strSubKey, encoding, text);
  if (r != ERROR_SUCCESS) return Failed(r);
  if (!overwrite && FileExists(file) &&
      !Confirm(FormatText(u"File %s already exists. Overwrite (Yes/No)?", file))) {
    return Cancelled();
  }
  CFile f;
  CFileException e;
  if (!f.Open(file, CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive, &e)) {
    Err(u"ERROR: " + e.GetErrorMessage());
    return kExitFailed;
  }
  try {
    f.Write(text.data(), static_cast<UINT>(text.size()));
    f.Flush();
    f.Close();
  } catch (const CFileException& ex) {
    Err(u"ERROR: " + ex.GetErrorMessage());
    return kExitFailed;
  }
  return Completed();
}

int RunImport(const AdminArgs& args) {
  std::vector<std::string> positional;
  for (const std::string& a : args) {
    if (IsOption(a, "?") || a == "--help") {
      std::fputs(kImportUsage, stdout);
      return kExitOk;
    }
    if (IsViewOption(a)) continue;
    positional.push_back(a);
  }
  if (positional.size() != 1) return SyntaxError("IMPORT");
  CString file = FromUtf8(positional[0]);
  std::string bytes;
  CFile f;
  try {
    if (!f.Open(file, CFile::modeRead | CFile::shareDenyWrite)) throw CFileException();
    std::uint64_t len = f.GetLength();
    if (len > kMaxImportBytes) throw CFileException();
    bytes.resize(static_cast<size_t>(len));
    bytes.resize(f.Read(bytes.data(), static_cast<UINT>(bytes.size())));
  } catch (const CFileException&) {
    Err(u"ERROR: Error opening the file. There may be a disk or file system error.");
    return kExitFailed;
  }
  CRegParseError err;
  LONG r = RegImportText(bytes, &err);
  if (r == ERROR_BADDB && err.nLine > 0) {
    Err(FormatText(u"ERROR: The file cannot be imported: %s, line %d: %s", file, err.nLine, err.strReason));
    Err(u"Nothing was changed.");
    return kExitFailed;
  }
  return r == ERROR_SUCCESS ? Completed() : Failed(r);
}

}  // namespace reg
