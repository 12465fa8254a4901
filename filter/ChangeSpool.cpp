#include "filter/ChangeSpool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "filter/ClientLog.h"
#include "platform/AtomicFile.h"
#include "platform/Error.h"
#include "platform/Folder.h"
#include "platform/MachineSeal.h"
#include "platform/Module.h"
#include "platform/PrivateFile.h"
#include "platform/Random.h"

namespace {

// An entry's plain bytes: the tag, the change flag as one byte, then each
// text as its length in UTF-16 code units (32 bits, least significant byte
// first) and its code units (16 bits each, the same order).
constexpr char kTag[4] = {'C', 'F', 'S', '1'};
constexpr std::uint32_t kMaxTextUnits = 4096;

const char16_t kPrefix[] = u"change-";
const char16_t kSuffix[] = u".cfs";

void PutWord(std::string& out, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
}

void PutText(std::string& out, const CString& s) {
  PutWord(out, static_cast<std::uint32_t>(s.GetLength()));
  for (char16_t ch : s.Str()) {
    out += static_cast<char>(ch & 0xFF);
    out += static_cast<char>(ch >> 8);
  }
}

// Reads from the front of bytes, which shrinks; false once anything is
// missing.
bool TakeWord(std::string_view& bytes, std::uint32_t& n) {
  if (bytes.size() < 4) return false;
  n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  bytes.remove_prefix(4);
  return true;
}

bool TakeText(std::string_view& bytes, CString& s) {
  std::uint32_t n = 0;
  if (!TakeWord(bytes, n) || n > kMaxTextUnits || bytes.size() < 2 * static_cast<size_t>(n)) return false;
  std::u16string& str = s.Str();
  str.clear();
  str.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    str += static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  bytes.remove_prefix(2 * static_cast<size_t>(n));
  return true;
}

CString Hex(std::uint64_t n, int nDigits) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  CString s;
  for (int i = nDigits - 1; i >= 0; --i) s += kDigits[(n >> (4 * i)) & 0xF];
  return s;
}

// A new entry's name: the time in microseconds, then a counter of this
// process and a random part, so that two entries of one microsecond (or of
// two processes) neither collide nor lose their order within a process.
CString NewEntryName() {
  static std::atomic<std::uint32_t> s_nCounter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  std::uint32_t nRandom = 0;
  FillSystemRandom(&nRandom, sizeof nRandom);
  return CString(kPrefix) + Hex(us, 16) + u'-' + Hex(s_nCounter.fetch_add(1), 8) + u'-' + Hex(nRandom, 8) + kSuffix;
}

bool IsEntryName(const CString& strName) {
  const int nSuffix = static_cast<int>(std::char_traits<char16_t>::length(kSuffix));
  return strName.GetLength() > nSuffix && strName.Right(nSuffix) == kSuffix;
}

}  // namespace

std::string EncodeSpooledChange(const CSpooledChange& change) {
  std::string out;
  // Room for everything at once, so that no copy of the password is left
  // behind in storage a growing string gives up.
  out.reserve(32 + 2 * static_cast<size_t>(change.strUserName.GetLength() + change.strSystem.GetLength() +
                                           change.strPassword.GetLength() + change.strTimestamp.GetLength()));
  out.append(kTag, sizeof kTag);
  out += change.bChange ? '\1' : '\0';
  PutText(out, change.strUserName);
  PutText(out, change.strSystem);
  PutText(out, change.strPassword);
  PutText(out, change.strTimestamp);
  return out;
}

BOOL DecodeSpooledChange(std::string_view bytes, CSpooledChange& change) {
  if (bytes.size() < sizeof kTag + 1 || bytes.substr(0, sizeof kTag) != std::string_view(kTag, sizeof kTag))
    return FALSE;
  const char cChange = bytes[sizeof kTag];
  if (cChange != '\0' && cChange != '\1') return FALSE;
  bytes.remove_prefix(sizeof kTag + 1);
  change.bChange = cChange == '\1';
  change.strPassword.Wipe();
  if (!TakeText(bytes, change.strUserName) || !TakeText(bytes, change.strSystem) ||
      !TakeText(bytes, change.strPassword) || !TakeText(bytes, change.strTimestamp) || !bytes.empty() ||
      change.strUserName.IsEmpty()) {
    change.strPassword.Wipe();
    return FALSE;
  }
  return TRUE;
}

BOOL CChangeSpool::Prepare(CString& strError) const {
  if (m_strFolder.IsEmpty()) {
    strError = u"no spool folder";
    return FALSE;
  }
  // The folder above the spool is one another account cannot change, so
  // that the spool cannot be swapped under the writer.
  if (!EnsureClientFolder(FolderOf(m_strFolder), strError)) return FALSE;
  if (!EnsurePrivateDirectory(m_strFolder, strError)) return FALSE;
  return TRUE;
}

BOOL CChangeSpool::Put(const CSpooledChange& change, CString& strError) const {
  std::string plain = EncodeSpooledChange(change);
  std::string sealed;
  const DWORD dwSeal = SealForMachine(plain.data(), plain.size(), sealed);
  SecureZero(plain.data(), plain.size());
  if (dwSeal != 0) {
    CString strText;
    FormatSystemMessage(dwSeal, strText);
    strError = FormatText(u"cannot seal the change: %u %s", dwSeal, strText.Trim());
    return FALSE;
  }
  return WriteFileAtomically(JoinPath(m_strFolder, NewEntryName()), sealed.data(), sealed.size(), strError);
}

CStringArray CChangeSpool::List() const {
  CStringArray names = ListFiles(m_strFolder, kPrefix);
  names.erase(std::remove_if(names.begin(), names.end(), [](const CString& s) { return !IsEntryName(s); }),
              names.end());
  std::sort(names.begin(), names.end());
  return names;
}

int CChangeSpool::Read(const CString& strName, CSpooledChange& change, CString& strError) const {
  std::string sealed;
  const int nRead = ReadWholeFile(JoinPath(m_strFolder, strName), kMaxSpoolEntryBytes, sealed, strError);
  if (nRead <= 0) return nRead;
  std::string plain;
  if (const DWORD dwUnseal = UnsealForMachine(sealed, plain)) {
    CString strText;
    FormatSystemMessage(dwUnseal, strText);
    strError = FormatText(u"%s does not unseal: %u %s", strName, dwUnseal, strText.Trim());
    return -1;
  }
  const BOOL bDecoded = DecodeSpooledChange(plain, change);
  SecureZero(plain.data(), plain.size());
  if (!bDecoded) {
    strError = FormatText(u"%s is not a change of this version", strName);
    return -1;
  }
  return 1;
}

BOOL CChangeSpool::Remove(const CString& strName, CString& strError) const {
  const CString strPath = JoinPath(m_strFolder, strName);
  if (DeleteFile(strPath) || !FileExists(strPath)) return TRUE;
  CString strText;
  FormatSystemMessage(GetLastError(), strText);
  strError = FormatText(u"cannot remove %s: %s", strPath, strText.Trim());
  return FALSE;
}

BOOL CChangeSpool::SetAside(const CString& strName, CString& strError) const {
  const CString strPath = JoinPath(m_strFolder, strName);
  if (!MoveFileAside(strPath, u".damaged").IsEmpty()) return TRUE;
  strError = FormatText(u"cannot move %s aside", strPath);
  return FALSE;
}
