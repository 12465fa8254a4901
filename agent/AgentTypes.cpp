#include "agent/AgentTypes.h"

namespace {

struct TypeBit {
  DWORD dwBit;
  LPCTSTR pszName;
};

// MVS (0x20) and the bits 0x40 and 0x200 have no name.
const TypeBit kAgentBits[] = {
    {0x1, u"None"}, {0x2, u"Windows 2000/NT"}, {0x4, u"UNIX"},   {0x8, u"VMS"},
    {0x10, u"AS/400"}, {0x80, u"SNMP"},       {0x100, u"NetWare"},
};

// Tested in this order: several bits may be set, the first one found names
// the word.
const TypeBit kSystemBits[] = {
    {0x400, u"None"},        {0x800, u"Digital UNIX"}, {0x1000, u"SUN Solaris"}, {0x2000, u"HP-UX"},
    {0x4000, u"IBM AIX"},    {0x200000, u"SGI IRIX"},  {0x8000, u"LINUX"},       {0x20000, u"Intel"},
    {0x40000, u"Alpha"},     {0x80000, u"VAX"},        {0x1000000, u"Itanium"},  {0x10000, u"None"},
    {0x100000, u"RISC"},     {0x400000, u"Workstation"}, {0x800000, u"Server"},
};

template <size_t N>
LPCTSTR FirstName(const TypeBit (&bits)[N], DWORD dwFlags) {
  for (const TypeBit& b : bits) {
    if (dwFlags & b.dwBit) return b.pszName;
  }
  return u"<unknown>";
}

}  // namespace

LPCTSTR AgentTypeName(DWORD dwFlags) { return FirstName(kAgentBits, dwFlags); }

LPCTSTR SystemTypeName(DWORD dwFlags) { return dwFlags == 0 ? u"" : FirstName(kSystemBits, dwFlags); }
