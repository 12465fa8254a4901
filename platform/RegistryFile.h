// The registry's keys and values in memory, and the text format they are kept
// in on disk: the export format of the Windows registry editor
// ("Windows Registry Editor Version 5.00", or the older "REGEDIT4").
//
// This is the ground under platform/Registry.h; nothing of the system uses it
// directly. Parsing never throws: a text that is not in the format yields
// false with the number of the offending line and a reason.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/CString.h"

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Windows' limits: a key name component of at most 255 characters, a value
// name of at most 16,383.
constexpr size_t kRegMaxKeyNameChars = 255;
constexpr size_t kRegMaxValueNameChars = 16383;

// Whether a key or value name can be kept in the file: no control
// characters (a line break would end the line that holds the name) and no
// half of a surrogate pair on its own (it would not survive UTF-8).
bool IsStorableRegName(std::u16string_view name);

// A name folded for comparison: registry names compare without regard to case.
std::u16string RegFoldName(std::u16string_view name);

struct CRegValue {
  CString strName;        // as written; empty for the default value
  std::u16string folded;  // RegFoldName(strName)
  DWORD dwType = REG_NONE;
  std::vector<BYTE> data;  // the raw bytes Windows would return
};

// One key: its name as written, its values in the order they were made, and
// its subkeys ordered by folded name (the order Windows enumerates them in).
class CRegNode {
 public:
  CString strName;
  std::u16string folded;
  std::vector<CRegValue> values;
  std::vector<CRegNode> subkeys;

  const CRegNode* FindSubkey(std::u16string_view foldedName) const;
  CRegNode* FindSubkey(std::u16string_view foldedName);
  // Finds or adds the subkey; bCreated tells which.
  CRegNode& GetOrAddSubkey(const CString& strName, bool* pbCreated = nullptr);
  bool RemoveSubkey(std::u16string_view foldedName);

  const CRegValue* FindValue(std::u16string_view foldedName) const;
  // Sets (adds or replaces) a value; returns false when it was already
  // exactly so (same type and bytes), so that callers can skip a rewrite.
  bool SetValue(const CString& strName, DWORD dwType, std::vector<BYTE> data);
  bool RemoveValue(std::u16string_view foldedName);
};

// The whole of HKEY_LOCAL_MACHINE. It always holds the key SOFTWARE.
class CRegTree {
 public:
  CRegTree();
  CRegNode root;  // HKEY_LOCAL_MACHINE itself

  // The key at the path of folded components, or null.
  const CRegNode* Find(const std::vector<std::u16string>& foldedPath) const;
  CRegNode* Find(const std::vector<std::u16string>& foldedPath);
};

constexpr const char16_t* kRegRootName = u"HKEY_LOCAL_MACHINE";

struct CRegParseError {
  int nLine = 0;    // 1-based line of the file
  CString strReason;
};

// Applies a registry file's text to a tree, as importing it into the registry
// does: sections create keys ("[-...]" deletes one), value lines set values
// ("=-" deletes one). Accepts UTF-16LE with a byte-order mark, UTF-8 with or
// without one, and ANSI (Windows-1252) "REGEDIT4" files; CR LF or LF line
// ends. On failure the tree may hold part of the file: parse into a copy.
// With pKeys, the path below HKEY_LOCAL_MACHINE of every [key] and [-key]
// line is added to it as well, in the order of the file, each as its
// components (the root itself: no components).
bool ParseRegistryText(std::string_view bytes, CRegTree& tree, CRegParseError& error,
                       std::vector<std::vector<CString>>* pKeys = nullptr);

// How a registry text is written out.
enum class RegTextEncoding {
  kUtf8,   // UTF-8 without a byte-order mark, LF line ends: the registry file
           // of this system, easy to read and edit on Linux
  kUtf16,  // UTF-16LE with a byte-order mark, CR LF line ends: what the Windows
           // registry editor and reg.exe write and read as "5.00" files
};

// The text of a tree, or of one key and everything below it, in the export
// format of the registry editor. strKeyPath is the node's full name as its
// section line shows it, "HKEY_LOCAL_MACHINE" and the path below it.
// FormatRegistryTree writes every key of the tree. Both encodings hold the
// same lines; long hex lists are wrapped where the registry editor wraps
// them, counted in UTF-16 characters.
std::string FormatRegistryText(const CRegNode& node, const CString& strKeyPath,
                               RegTextEncoding encoding = RegTextEncoding::kUtf8, bool bWithHeader = true);
std::string FormatRegistryTree(const CRegTree& tree, RegTextEncoding encoding = RegTextEncoding::kUtf8);

// One value line as the registry editor writes it ("name"=dword:00000001),
// as UTF-8, continuation lines joined by LF.
std::string FormatRegistryValue(const CRegValue& value);
