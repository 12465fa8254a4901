// The IP helper library ("Iphlpapi.dll") and its GetAdaptersInfo.
//
// The library is a stand-in module of platform/Library.h: load it by name and
// resolve "GetAdaptersInfo", as on Windows. The adapters are the machine's
// packet-level interfaces (getifaddrs), in the kernel's interface order, each
// with its hardware address; the description and the adapter name are the
// interface name. Left out are the loopback interface and every virtual
// interface, that is one with no device behind it (no
// /sys/class/net/NAME/device): bridges, veth pairs, tun and ifb devices and
// container networks get new addresses at every boot, so they cannot name the
// machine.
//
// Thread safety: may be called from any thread.
#pragma once

#include "platform/Error.h"
#include "platform/Library.h"
#include "platform/Types.h"

using ULONG = std::uint32_t;
using UINT8 = std::uint8_t;


constexpr int MAX_ADAPTER_NAME_LENGTH = 256;
constexpr int MAX_ADAPTER_DESCRIPTION_LENGTH = 128;
constexpr int MAX_ADAPTER_ADDRESS_LENGTH = 8;

constexpr UINT MIB_IF_TYPE_OTHER = 1;
constexpr UINT MIB_IF_TYPE_ETHERNET = 6;

// One adapter of the list GetAdaptersInfo writes; the entries lie in the
// caller's buffer, chained by Next (null after the last).
struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
  char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
  UINT AddressLength;
  BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD Index;
  UINT Type;
};
using PIP_ADAPTER_INFO = IP_ADAPTER_INFO*;

// Writes the adapter list into pAdapterInfo (*pOutBufLen bytes). The list
// does not fit: ERROR_BUFFER_OVERFLOW with *pOutBufLen the size needed. No
// adapter: ERROR_NO_DATA. A null size: ERROR_INVALID_PARAMETER.
DWORD GetAdaptersInfo(PIP_ADAPTER_INFO pAdapterInfo, ULONG* pOutBufLen);
using PFN_GetAdaptersInfo = DWORD (*)(PIP_ADAPTER_INFO, ULONG*);

extern const CLibraryStandIn g_ipHelperLibrary;
