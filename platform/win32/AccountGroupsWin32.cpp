#include <windows.h>

#include <lm.h>

#include "platform/win32/AccountGroupsWin32.h"

namespace {

// Owns a buffer the network management calls return.
class CNetBuffer {
 public:
  CNetBuffer() = default;
  ~CNetBuffer() {
    if (m_p) ::NetApiBufferFree(m_p);
  }
  CNetBuffer(const CNetBuffer&) = delete;
  CNetBuffer& operator=(const CNetBuffer&) = delete;
  LPBYTE* Receive() { return &m_p; }
  LPBYTE Get() const { return m_p; }

 private:
  LPBYTE m_p = nullptr;
};

}  // namespace

namespace win32 {

std::uint32_t ListAccountGroups(const char16_t* pszAccount, std::vector<std::u16string>& groups) {
  groups.clear();
  LPCWSTR pszUser = reinterpret_cast<LPCWSTR>(pszAccount);
  DWORD nRead = 0, nTotal = 0;
  {
    CNetBuffer buffer;
    const NET_API_STATUS status =
        ::NetUserGetGroups(nullptr, pszUser, 0, buffer.Receive(), MAX_PREFERRED_LENGTH, &nRead, &nTotal);
    if (status != NERR_Success) return status;
    const auto* p = reinterpret_cast<const GROUP_USERS_INFO_0*>(buffer.Get());
    for (DWORD i = 0; i < nRead; ++i) groups.emplace_back(reinterpret_cast<const char16_t*>(p[i].grui0_name));
  }
  CNetBuffer buffer;
  const NET_API_STATUS status = ::NetUserGetLocalGroups(nullptr, pszUser, 0, LG_INCLUDE_INDIRECT, buffer.Receive(),
                                                        MAX_PREFERRED_LENGTH, &nRead, &nTotal);
  if (status != NERR_Success) return status;
  const auto* p = reinterpret_cast<const LOCALGROUP_USERS_INFO_0*>(buffer.Get());
  for (DWORD i = 0; i < nRead; ++i) groups.emplace_back(reinterpret_cast<const char16_t*>(p[i].lgrui0_name));
  return 0;
}

}  // namespace win32
