// For the Windows tests under Wine, whose icacls does not change access
// lists: copies standard input into a new file (the path given) whose
// protected access list grants the account running it alone, as an
// administrator makes the agent's key file on Windows with
//   icacls FILE /inheritance:r /grant:r ACCOUNT:F
#include <windows.h>

#include <cstdio>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  HANDLE hToken = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &hToken)) return 1;
  DWORD cb = 0;
  ::GetTokenInformation(hToken, TokenUser, nullptr, 0, &cb);
  std::vector<BYTE> user(cb);
  if (!::GetTokenInformation(hToken, TokenUser, user.data(), cb, &cb)) return 1;
  PSID pSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  const DWORD cbAcl = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(pSid);
  std::vector<BYTE> acl(cbAcl);
  SECURITY_DESCRIPTOR sd;
  if (!::InitializeAcl(reinterpret_cast<PACL>(acl.data()), cbAcl, ACL_REVISION) ||
      !::AddAccessAllowedAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, FILE_ALL_ACCESS, pSid) ||
      !::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) || !::SetSecurityDescriptorOwner(&sd, pSid, FALSE) ||
      !::SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE) ||
      !::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return 1;
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE h = ::CreateFileW(argv[1], GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
    DWORD nWritten = 0;
    if (!::WriteFile(h, buf, static_cast<DWORD>(n), &nWritten, nullptr)) return 1;
  }
  ::CloseHandle(h);
  return 0;
}
