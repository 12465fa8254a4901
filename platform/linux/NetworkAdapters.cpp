#include "platform/NetworkAdapters.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace {

struct CInterface {
  std::string strName;
  int nIndex = 0;
  UINT nType = MIB_IF_TYPE_OTHER;
  UINT nAddressLength = 0;
  BYTE abAddress[MAX_ADAPTER_ADDRESS_LENGTH] = {};
};

// A device behind the interface: a card on a bus, not something the kernel
// made up (bridge, veth, tun, ifb, ...).
bool HasDevice(const std::string& strName) {
  if (strName.empty() || strName.find('/') != std::string::npos || strName == "." || strName == "..") return false;
  struct stat st;
  return stat(("/sys/class/net/" + strName + "/device").c_str(), &st) == 0;
}

std::vector<CInterface> ListInterfaces() {
  std::vector<CInterface> list;
  ifaddrs* pAll = nullptr;
  if (getifaddrs(&pAll) != 0) return list;
  for (const ifaddrs* p = pAll; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_PACKET || !p->ifa_name) continue;
    if (p->ifa_flags & IFF_LOOPBACK) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
    CInterface i;
    i.strName = p->ifa_name;
    if (!HasDevice(i.strName)) continue;
    i.nIndex = ll->sll_ifindex;
    i.nType = ll->sll_hatype == ARPHRD_ETHER ? MIB_IF_TYPE_ETHERNET : MIB_IF_TYPE_OTHER;
    i.nAddressLength = std::min<UINT>(ll->sll_halen, MAX_ADAPTER_ADDRESS_LENGTH);
    std::memcpy(i.abAddress, ll->sll_addr, i.nAddressLength);
    list.push_back(std::move(i));
  }
  freeifaddrs(pAll);
  std::stable_sort(list.begin(), list.end(), [](const CInterface& a, const CInterface& b) { return a.nIndex < b.nIndex; });
  return list;
}

void CopyName(char* pOut, size_t nOut, const std::string& str) {
  size_t n = std::min(str.size(), nOut - 1);
  std::memcpy(pOut, str.data(), n);
  pOut[n] = 0;
}

bool OpenIpHelperLibrary() { return true; }

const CLibraryExport kIpHelperExports[] = {
    {"GetAdaptersInfo", reinterpret_cast<FARPROC>(&GetAdaptersInfo)},
    {nullptr, nullptr},
};

}  // namespace

DWORD GetAdaptersInfo(PIP_ADAPTER_INFO pAdapterInfo, ULONG* pOutBufLen) {
  if (!pOutBufLen) return ERROR_INVALID_PARAMETER;
  std::vector<CInterface> list = ListInterfaces();
  if (list.empty()) return ERROR_NO_DATA;
  const ULONG needed = static_cast<ULONG>(list.size() * sizeof(IP_ADAPTER_INFO));
  if (!pAdapterInfo || *pOutBufLen < needed) {
    *pOutBufLen = needed;
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(pAdapterInfo, 0, needed);
  for (size_t k = 0; k < list.size(); ++k) {
    IP_ADAPTER_INFO& a = pAdapterInfo[k];
    const CInterface& i = list[k];
    a.Next = k + 1 < list.size() ? &pAdapterInfo[k + 1] : nullptr;
    a.ComboIndex = static_cast<DWORD>(i.nIndex);
    a.Index = static_cast<DWORD>(i.nIndex);
    CopyName(a.AdapterName, sizeof a.AdapterName, i.strName);
    CopyName(a.Description, sizeof a.Description, i.strName);
    a.Type = i.nType;
    a.AddressLength = i.nAddressLength;
    std::memcpy(a.Address, i.abAddress, i.nAddressLength);
  }
  return ERROR_SUCCESS;
}

const CLibraryStandIn g_ipHelperLibrary = {u"Iphlpapi.dll", &OpenIpHelperLibrary, kIpHelperExports};
