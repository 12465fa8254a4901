#include <windows.h>

#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <malloc.h>

#include "platform/win32/Win32.h"

namespace win32 {

bool SystemRandom(void* pBuffer, std::size_t nLength) {
  auto* p = static_cast<unsigned char*>(pBuffer);
  while (nLength > 0) {
    ULONG nChunk = nLength > 0x10000000 ? 0x10000000 : static_cast<ULONG>(nLength);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, nChunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += nChunk;
    nLength -= nChunk;
  }
  return true;
}

void CompactHeaps() {
  _heapmin();
  ::HeapCompact(::GetProcessHeap(), 0);
}

bool ComputerName(std::string& strName) {
  char buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = sizeof buf;
  if (!::GetComputerNameA(buf, &n)) return false;
  strName.assign(buf, n);
  return true;
}

void Processor(ProcessorInfo* pInfo) {
  SYSTEM_INFO si{};
  ::GetNativeSystemInfo(&si);
  pInfo->nArchitecture = si.wProcessorArchitecture;
  pInfo->nPageSize = si.dwPageSize;
  pInfo->nProcessors = si.dwNumberOfProcessors;
  pInfo->nType = si.dwProcessorType;
  pInfo->nLevel = si.wProcessorLevel;
  pInfo->nRevision = si.wProcessorRevision;
}

bool IsServerProduct() {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  info.wProductType = VER_NT_WORKSTATION;
  const DWORDLONG mask = ::VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
  return !::VerifyVersionInfoW(&info, VER_PRODUCT_TYPE, mask);
}

std::uint32_t LookupAccount(const char16_t* pszSystem, const char16_t* pszAccount, void* pSid,
                            std::uint32_t* pcbSid, char16_t* pszDomain, std::uint32_t* pcchDomain, int* pnUse) {
  DWORD cbSid = *pcbSid;
  DWORD cchDomain = *pcchDomain;
  SID_NAME_USE use = SidTypeUnknown;
  BOOL bOk = ::LookupAccountNameW(reinterpret_cast<LPCWSTR>(pszSystem), reinterpret_cast<LPCWSTR>(pszAccount), pSid,
                                  &cbSid, reinterpret_cast<LPWSTR>(pszDomain), &cchDomain, &use);
  DWORD dwError = bOk ? 0 : ::GetLastError();
  *pcbSid = cbSid;
  *pcchDomain = cchDomain;
  *pnUse = use;
  return dwError;
}

bool StdinIsConsole() {
  DWORD dwMode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &dwMode) != FALSE;
}

bool ReadConsoleLineHidden(const char* pszPrompt, std::string& strLine) {
  strLine.clear();
  HANDLE hIn = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD dwMode = 0;
  const bool bConsole = ::GetConsoleMode(hIn, &dwMode) != FALSE;
  if (bConsole) {
    if (pszPrompt) std::fputs(pszPrompt, stderr), std::fflush(stderr);
    ::SetConsoleMode(hIn, dwMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  bool bGot = false;
  for (;;) {
    char ch = 0;
    DWORD dwRead = 0;
    if (!::ReadFile(hIn, &ch, 1, &dwRead, nullptr) || dwRead == 0) break;
    bGot = true;
    if (ch == '\n') break;
    if (ch != '\r') strLine.push_back(ch);
  }
  if (bConsole) {
    ::SetConsoleMode(hIn, dwMode);
    std::fputs("\n", stderr);
  }
  return bGot;
}

}  // namespace win32
