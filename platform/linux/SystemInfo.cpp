#include "platform/SystemInfo.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/CString.h"
#include "platform/Error.h"
#include "platform/Text.h"

namespace {

const char* const kMachineIdFile = "/etc/machine-id";

std::string ComputerName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return std::string();
  std::string s(host, strnlen(host, sizeof host));
  s = s.substr(0, s.find('.'));
  if (s.size() > MAX_COMPUTERNAME_LENGTH) s.resize(MAX_COMPUTERNAME_LENGTH);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ReadMachineSid(SID& sid) {
  std::ifstream in(kMachineIdFile, std::ios::binary);
  if (!in) return false;
  std::string text;
  char buf[128];
  in.read(buf, sizeof buf);
  text.assign(buf, static_cast<size_t>(in.gcount()));
  BYTE id[16];
  if (!ParseMachineId(text, id)) return false;
  std::memset(&sid, 0, sizeof sid);
  sid.Revision = 1;
  sid.SubAuthorityCount = 4;
  sid.IdentifierAuthority.Value[5] = 5;  // NT authority
  sid.SubAuthority[0] = 21;              // not unique: a machine or domain
  for (int k = 0; k < 3; ++k) {
    sid.SubAuthority[1 + k] = static_cast<DWORD>(id[4 * k]) | static_cast<DWORD>(id[4 * k + 1]) << 8 |
                              static_cast<DWORD>(id[4 * k + 2]) << 16 | static_cast<DWORD>(id[4 * k + 3]) << 24;
  }
  return true;
}

}  // namespace

CString GetLocalHostName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return CString();
  return FromUtf8(std::string(host, strnlen(host, sizeof host)));
}

CString GetProcessUserName() {
  long nSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(nSize > 0 ? static_cast<size_t>(nSize) : 16384);
  passwd pw{};
  passwd* pResult = nullptr;
  while (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &pResult) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (!pResult || !pResult->pw_name) return CString();
  return FromUtf8(pResult->pw_name);
}

CString GetSystemTypeName() { return u"Linux"; }
bool IsServerSystem() { return false; }

BOOL GetComputerNameA(char* lpBuffer, DWORD* nSize) {
  if (!nSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name = ComputerName();
  if (!lpBuffer || *nSize < name.size() + 1) {
    *nSize = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::memcpy(lpBuffer, name.c_str(), name.size() + 1);
  *nSize = static_cast<DWORD>(name.size());
  return TRUE;
}

void GetSystemInfo(SYSTEM_INFO* p) {
  if (!p) return;
  std::memset(p, 0, sizeof *p);
  utsname u{};
  uname(&u);
  const std::string machine = u.machine;
  if (machine == "x86_64") {
    p->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    p->dwProcessorType = PROCESSOR_AMD_X8664;
  } else if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") {
    p->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
    p->dwProcessorType = PROCESSOR_INTEL_PENTIUM;
  } else if (machine == "aarch64") {
    p->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
  } else if (machine.rfind("arm", 0) == 0) {
    p->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM;
  } else {
    p->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
  }
  long page = sysconf(_SC_PAGESIZE);
  p->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
  // The processors the machine has, not those online now: the count is part
  // of the fallback identity and must not change with the load.
  long cpus = sysconf(_SC_NPROCESSORS_CONF);
  p->dwNumberOfProcessors = cpus > 0 ? static_cast<DWORD>(cpus) : 1;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    unsigned family = (eax >> 8) & 0xF, model = (eax >> 4) & 0xF, stepping = eax & 0xF;
    if (family == 0xF) family += (eax >> 20) & 0xFF;
    if (family == 0x6 || family >= 0xF) model += ((eax >> 16) & 0xF) << 4;
    p->wProcessorLevel = static_cast<WORD>(family);
    p->wProcessorRevision = static_cast<WORD>((model & 0xFF) << 8 | stepping);
  }
#endif
}

bool ParseMachineId(std::string_view text, BYTE abId[16]) {
  if (text.size() > 32 && (text.substr(32) == "\n" || text.substr(32) == "\r\n")) text = text.substr(0, 32);
  if (text.size() != 32) return false;
  for (int k = 0; k < 16; ++k) {
    int hi = HexDigit(text[2 * k]), lo = HexDigit(text[2 * k + 1]);
    if (hi < 0 || lo < 0) return false;
    abId[k] = static_cast<BYTE>(hi << 4 | lo);
  }
  return true;
}

BOOL LookupAccountNameW(LPCWSTR lpSystemName, LPCWSTR lpAccountName, PSID Sid, DWORD* cbSid,
                        char16_t* ReferencedDomainName, DWORD* cchReferencedDomainName, SID_NAME_USE* peUse) {
  if (!lpAccountName || !cbSid || !cchReferencedDomainName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (lpSystemName && *lpSystemName) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  const CString strComputer = FromAnsi(ComputerName());
  SID sid;
  if (strComputer.IsEmpty() || strComputer.CompareNoCase(lpAccountName) != 0 || !ReadMachineSid(sid)) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  const DWORD cbNeeded = GetLengthSid(&sid);
  const DWORD cchNeeded = static_cast<DWORD>(strComputer.GetLength() + 1);
  if (!Sid || *cbSid < cbNeeded || !ReferencedDomainName || *cchReferencedDomainName < cchNeeded) {
    *cbSid = cbNeeded;
    *cchReferencedDomainName = cchNeeded;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(Sid, &sid, cbNeeded);
  *cbSid = cbNeeded;
  std::memcpy(ReferencedDomainName, strComputer.GetString(), cchNeeded * sizeof(char16_t));
  *cchReferencedDomainName = cchNeeded - 1;
  if (peUse) *peUse = SidTypeDomain;
  return TRUE;
}

