// The log file on the system's append-only access: each write lands at the
// end of the file, whoever else appends. The file is shared for reading,
// writing and deletion, so that a rotation may rename it while it is open;
// IsReplaced then sees that the path names another file.
#include "platform/AppendFile.h"

#include "platform/Text.h"
#include "platform/Time.h"
#include "platform/win32/ErrorText.h"
#include "platform/win32/Win32.h"

namespace {

constexpr std::uint32_t kShareAll = win32::kShareRead | win32::kShareWrite | win32::kShareDelete;
// How often IsReplaced looks at the path.
constexpr std::uint64_t kLookIntervalMs = 50;

void* Native(NativeHandle h) { return reinterpret_cast<void*>(h); }

}  // namespace

BOOL CAppendFile::Open(const CString& strPath, CString& strError) {
  Close();
  m_path = ToUtf8(strPath);
  return Reopen(strError);
}

BOOL CAppendFile::Reopen(CString& strError) {
  const CString strPath = FromUtf8(m_path);
  if (win32::IsReparsePoint(strPath)) {
    strError = u"The file is a symbolic link.";
    return FALSE;
  }
  DWORD dwError = 0;
  void* h = win32::OpenFileHandle(strPath, win32::kAccessWrite, kShareAll, win32::kOpenAlways, true, &dwError);
  if (!h) {
    strError = Win32ErrorText(dwError);
    return FALSE;
  }
  std::uint64_t nVolume = 0, nIndex = 0;
  win32::HandleIdentity(h, &nVolume, &nIndex);
  Close();
  m_fd = reinterpret_cast<NativeHandle>(h);
  m_dev = nVolume;
  m_ino = nIndex;
  m_lastLook = GetTickCount64();
  return TRUE;
}

void CAppendFile::Close() {
  if (m_fd != kInvalidNativeHandle) win32::CloseFileHandle(Native(m_fd));
  m_fd = kInvalidNativeHandle;
}

bool CAppendFile::Append(const std::string& bytes) {
  if (m_fd == kInvalidNativeHandle) return false;
  if (bytes.size() > 0xFFFFFFFFu) return false;
  return win32::WriteHandle(Native(m_fd), bytes.data(), static_cast<std::uint32_t>(bytes.size())) == 0;
}

bool CAppendFile::IsReplaced() {
  if (m_fd == kInvalidNativeHandle) return false;
  const std::uint64_t nNow = GetTickCount64();
  if (nNow - m_lastLook < kLookIntervalMs) return false;
  m_lastLook = nNow;
  DWORD dwError = 0;
  void* h = win32::OpenFileHandle(FromUtf8(m_path), 0, kShareAll, win32::kOpenExisting, false, &dwError);
  if (!h) return true;
  std::uint64_t nVolume = 0, nIndex = 0;
  const bool bKnown = win32::HandleIdentity(h, &nVolume, &nIndex) == 0;
  win32::CloseFileHandle(h);
  return bKnown && (nVolume != m_dev || nIndex != m_ino);
}

// The system is not asked to watch the file: IsReplaced looks at the path.
void CAppendFile::Watch() {}

// A folder that is a link or a junction may not hold the log. What its
// access control list lets others do is not looked at yet.
CString UnsafeLogFolderReason(const CString& strFolder) {
  if (win32::IsReparsePoint(strFolder)) return u"it is a symbolic link";
  return CString();
}
