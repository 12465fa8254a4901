// CFolderHandle on Windows. The folder is held open without sharing its
// deletion, so that while the object lives nobody can rename, remove or
// replace it; the work inside goes by the path it was opened by. A folder
// above it is not held: whoever may rename one of those could put another
// folder in its place, so the folders above the working folder must be
// writable by administrators alone (as those of "Program Files" are); no
// list of theirs is checked here. Every component of
// the path must be a real folder, not a reparse point (a link, a junction, a
// mount point), and the last one private (platform/win32/AccessWin32.h: its
// owner this account, its list granting this account alone). Files are made
// new with an owner-only list, never through a link; links and junctions
// met below the folder are removed as entries, never followed.
#include "platform/FolderHandle.h"

#include <algorithm>
#include <utility>

#include "platform/Error.h"
#include "platform/Folder.h"
#include "platform/Module.h"
#include "platform/PrivateFile.h"
#include "platform/win32/AccessWin32.h"
#include "platform/win32/ErrorText.h"
#include "platform/win32/Win32.h"

namespace {

void* Native(NativeHandle h) { return reinterpret_cast<void*>(h); }

bool IsPlainName(const CString& strName) {
  if (strName.IsEmpty() || strName == u"." || strName == u".." || strName.FindOneOf(u"/\\:") >= 0) return false;
  for (char16_t c : strName.Str()) {
    if (c < 0x20) return false;
  }
  return true;
}

CString PrivacyReason(const CString& strPath, win32::Privacy privacy, DWORD dwError) {
  switch (privacy) {
    case win32::Privacy::kPrivate:
      return CString();
    case win32::Privacy::kMissing:
      return FormatText(u"%s does not exist", strPath);
    case win32::Privacy::kWrongKind:
      return FormatText(u"%s is not a folder", strPath);
    case win32::Privacy::kReparsePoint:
      return FormatText(u"%s is a link or a junction", strPath);
    case win32::Privacy::kOtherOwner:
      return FormatText(u"%s belongs to another account", strPath);
    case win32::Privacy::kOpenToOthers:
      return FormatText(u"%s gives other accounts access (its list must admit this account alone)", strPath);
    case win32::Privacy::kSystemError:
      break;
  }
  return FormatText(u"Cannot examine %s: %s", strPath, Win32ErrorText(dwError));
}

// Removes what a folder holds, subfolders with all they hold; reparse
// points are removed as entries.
bool RemoveBelow(const CString& strFolder) {
  bool bOk = true;
  for (const win32::FolderEntry& e : win32::ListFolder(strFolder.GetString(), std::u16string())) {
    const CString strEntry = JoinPath(strFolder, CString(e.strName.c_str()));
    std::uint32_t nError = 0;
    if (e.bDirectory && !e.bReparsePoint) bOk = RemoveBelow(strEntry) && bOk;
    if (e.bDirectory) {
      bOk = win32::RemoveEmptyDirectory(strEntry.GetString()) == 0 && bOk;
    } else {
      bOk = win32::RemoveFile(strEntry.GetString(), &nError) && bOk;
    }
  }
  return bOk;
}

}  // namespace

void CloseNativeHandle(NativeHandle h) {
  if (h != kInvalidNativeHandle) win32::CloseFileHandle(Native(h));
}

CFolderHandle::CFolderHandle(CFolderHandle&& other) noexcept
    : m_handle(std::exchange(other.m_handle, kInvalidNativeHandle)), m_strPath(std::move(other.m_strPath)) {}

CFolderHandle& CFolderHandle::operator=(CFolderHandle&& other) noexcept {
  if (this != &other) {
    Close();
    m_handle = std::exchange(other.m_handle, kInvalidNativeHandle);
    m_strPath = std::move(other.m_strPath);
  }
  return *this;
}

void CFolderHandle::Close() {
  CloseNativeHandle(m_handle);
  m_handle = kInvalidNativeHandle;
}

BOOL CFolderHandle::OpenSecure(const CString& strPath, CString& strError) {
  Close();
  if (!IsAbsolutePath(strPath)) {
    strError = FormatText(u"%s is not a full path", strPath);
    return FALSE;
  }
  CString strNative = strPath;
  strNative.Replace(u'/', u'\\');
  // Every folder on the way, below the drive's root, must be a real one.
  for (int n = strNative.Find(u'\\', 3); n > 0; n = strNative.Find(u'\\', n + 1)) {
    const CString strPart = strNative.Left(n);
    if (win32::IsReparsePoint(strPart.GetString())) {
      strError = FormatText(u"%s is a link or a junction", strPart);
      return FALSE;
    }
  }
  win32::Privacy privacy = win32::Privacy::kPrivate;
  std::uint32_t nError = 0;
  void* h = win32::OpenPrivateFolder(strNative.GetString(), &privacy, &nError);
  if (!h) {
    strError = PrivacyReason(strNative, privacy, nError);
    return FALSE;
  }
  m_handle = reinterpret_cast<NativeHandle>(h);
  m_strPath = strNative;
  return TRUE;
}

CString CFolderHandle::GetName() const {
  const int n = std::max(m_strPath.ReverseFind(u'\\'), m_strPath.ReverseFind(u'/'));
  return n >= 0 ? m_strPath.Mid(n + 1) : m_strPath;
}

BOOL CFolderHandle::CreateUniqueSubfolder(const CString& strPrefix, CFolderHandle& sub, CString& strError) const {
  CString strCreated;
  if (!CreateUniqueDirectory(m_strPath, strPrefix, strCreated)) {
    strError = FormatText(u"Cannot make a folder in %s: %s", m_strPath, Win32ErrorText(GetLastError()));
    return FALSE;
  }
  return OpenSubfolder(strCreated.Mid(m_strPath.GetLength() + 1), sub, strError);
}

BOOL CFolderHandle::OpenSubfolder(const CString& strName, CFolderHandle& sub, CString& strError) const {
  const CString strPath = JoinPath(m_strPath, strName);
  if (!IsPlainName(strName)) {
    strError = FormatText(u"%s is not a plain name", strPath);
    return FALSE;
  }
  win32::Privacy privacy = win32::Privacy::kPrivate;
  std::uint32_t nError = 0;
  void* h = win32::OpenPrivateFolder(strPath.GetString(), &privacy, &nError);
  if (!h) {
    strError = PrivacyReason(strPath, privacy, nError);
    return FALSE;
  }
  sub.Close();
  sub.m_handle = reinterpret_cast<NativeHandle>(h);
  sub.m_strPath = strPath;
  return TRUE;
}

NativeHandle CFolderHandle::CreateNewFile(const CString& strName, CString& strError) const {
  if (!IsPlainName(strName)) {
    strError = FormatText(u"%s is not a plain file name", strName);
    return kInvalidNativeHandle;
  }
  const CString strPath = JoinPath(m_strPath, strName);
  std::uint32_t nError = 0;
  void* h = win32::CreateOwnerOnlyFile(strPath.GetString(), &nError);
  if (!h) {
    strError = FormatText(u"Cannot create %s: %s", strPath, Win32ErrorText(nError));
    return kInvalidNativeHandle;
  }
  return reinterpret_cast<NativeHandle>(h);
}

BOOL CFolderHandle::WriteNewFile(const CString& strName, const void* p, size_t n, CString& strError) const {
  const NativeHandle h = CreateNewFile(strName, strError);
  if (h == kInvalidNativeHandle) return FALSE;
  const auto* pBytes = static_cast<const unsigned char*>(p);
  std::uint32_t nError = 0;
  while (n > 0 && nError == 0) {
    const std::uint32_t nChunk = n > 0x10000000 ? 0x10000000 : static_cast<std::uint32_t>(n);
    nError = win32::WriteHandle(Native(h), pBytes, nChunk);
    pBytes += nChunk;
    n -= nChunk;
  }
  const std::uint32_t nClose = win32::CloseFileHandle(Native(h));
  if (nError == 0) nError = nClose;
  if (nError != 0) {
    DeleteFile(strName);
    strError = FormatText(u"Cannot write %s: %s", JoinPath(m_strPath, strName), Win32ErrorText(nError));
    return FALSE;
  }
  return TRUE;
}

BOOL CFolderHandle::ReplaceFile(const CString& strName, const void* p, size_t n, CString& strError) const {
  const CString strTemporary = strName + u".new";
  DeleteFile(strTemporary);
  if (!WriteNewFile(strTemporary, p, n, strError)) return FALSE;
  const std::uint32_t nError =
      win32::RenamePath(JoinPath(m_strPath, strTemporary).GetString(), JoinPath(m_strPath, strName).GetString(), true);
  if (nError != 0) {
    DeleteFile(strTemporary);
    strError = FormatText(u"Cannot replace %s: %s", JoinPath(m_strPath, strName), Win32ErrorText(nError));
    return FALSE;
  }
  return TRUE;
}

int CFolderHandle::ReadFile(const CString& strName, size_t nMaxBytes, std::string& bytes, bool& bTruncated,
                            CString& strError) const {
  bytes.clear();
  bTruncated = false;
  if (!IsPlainName(strName)) {
    strError = FormatText(u"%s is not a plain file name", strName);
    return -1;
  }
  const CString strPath = JoinPath(m_strPath, strName);
  bool bDirectory = false;
  if (!win32::PathAttributes(strPath.GetString(), &bDirectory)) return 0;
  return ReadFileStart(strPath, nMaxBytes, bytes, bTruncated, strError) ? 1 : -1;
}

NativeHandle CFolderHandle::OpenFileForUpdate(const CString& strName, CString& strError) const {
  const CString strPath = JoinPath(m_strPath, strName);
  if (!IsPlainName(strName)) {
    strError = FormatText(u"%s is not a plain file name", strPath);
    return kInvalidNativeHandle;
  }
  win32::Privacy privacy = win32::Privacy::kPrivate;
  std::uint32_t nError = 0;
  void* h = win32::OpenPrivateFileForUpdate(strPath.GetString(), &privacy, &nError);
  if (!h) {
    strError = PrivacyReason(strPath, privacy, nError);
    return kInvalidNativeHandle;
  }
  return reinterpret_cast<NativeHandle>(h);
}

BOOL WriteFileAt(NativeHandle h, std::uint64_t nOffset, const void* p, size_t n) {
  std::uint64_t nPosition = 0;
  if (win32::SeekHandle(Native(h), static_cast<std::int64_t>(nOffset), 0, &nPosition) != 0) return FALSE;
  const auto* pBytes = static_cast<const unsigned char*>(p);
  while (n > 0) {
    const std::uint32_t nChunk = n > 0x10000000 ? 0x10000000 : static_cast<std::uint32_t>(n);
    if (win32::WriteHandle(Native(h), pBytes, nChunk) != 0) return FALSE;
    pBytes += nChunk;
    n -= nChunk;
  }
  return TRUE;
}

BOOL CFolderHandle::DeleteFile(const CString& strName) const {
  if (!IsPlainName(strName)) return FALSE;
  std::uint32_t nError = 0;
  return win32::RemoveFile(JoinPath(m_strPath, strName).GetString(), &nError) ? TRUE : FALSE;
}

BOOL CFolderHandle::RemoveContents() const { return RemoveBelow(m_strPath) ? TRUE : FALSE; }

BOOL CFolderHandle::RemoveSubfolder(const CString& strName) const {
  if (!IsPlainName(strName)) return FALSE;
  const CString strPath = JoinPath(m_strPath, strName);
  if (win32::IsReparsePoint(strPath.GetString())) return win32::RemoveEmptyDirectory(strPath.GetString()) == 0;
  RemoveBelow(strPath);
  return win32::RemoveEmptyDirectory(strPath.GetString()) == 0 ? TRUE : FALSE;
}

CStringArray CFolderHandle::ListSubfolders(const CString& strPrefix) const {
  return ::ListSubfolders(m_strPath, strPrefix);
}
