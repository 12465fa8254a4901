// The machine identity: which adapters are candidates, which candidate is
// chosen, the fallback when there is none, and the adapters this platform
// reports.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/MachineIdentity.h"
#include "agent/SecurityKeyStore.h"
#include "crypto/Md5.h"
#include "platform/NetworkAdapters.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "service/Startup.h"
#include "tests/registry/RegistryFixture.h"

namespace {

// Feeds hand-built adapter lists to a CMachineIdentity and checks which adapters become
// candidates, which one is chosen and what stands in when none is left. The fixture tests go
// through Compute, which chains the given adapters into a temporary list and passes it on with a
// host name and a fixed processor description. The results are then read from the identity's
// parallel arrays of candidates, descriptions and unit indexes. A registry key can change the
// choice, so it is added before the Compute call that should see it. The last test does without
// the fixture and compares the platform's own adapter list with /sys/class/net.
struct CAdapter {
  const char* description;
  std::vector<BYTE> address;
};

// The adapters chained as GetAdaptersInfo chains them.
class CAdapterList {
 public:
  // The vector gets its full size here and must not grow later, because the Next pointers lead
  // into its own storage.
  explicit CAdapterList(const std::vector<CAdapter>& adapters) : m_entries(adapters.size()) {
    for (size_t i = 0; i < adapters.size(); ++i) {
      IP_ADAPTER_INFO& e = m_entries[i];
      std::memset(&e, 0, sizeof e);
      // Copying one byte less than the field holds leaves the last zero from memset in place, so a
      // long description is cut but still terminated.
      std::strncpy(e.Description, adapters[i].description, sizeof e.Description - 1);
      e.AddressLength = static_cast<UINT>(adapters[i].address.size());
      // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
      // The address has to fit the Address field.
      if (!adapters[i].address.empty()) std::memcpy(e.Address, adapters[i].address.data(), adapters[i].address.size());
      e.Next = i + 1 < adapters.size() ? &m_entries[i + 1] : nullptr;
    }
  }
  // Null stands for a machine without adapters. The pointer is good only while this list lives.
  const IP_ADAPTER_INFO* Head() const { return m_entries.empty() ? nullptr : m_entries.data(); }

 private:
  std::vector<IP_ADAPTER_INFO> m_entries;
};

// Neither address is all zeros. The second has zeros in its middle four bytes, so it also shows
// that a mostly zero address stays a candidate.
const std::vector<BYTE> kMacA = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const std::vector<BYTE> kMacB = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

SYSTEM_INFO Info() {
  SYSTEM_INFO info{};
  info.wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  info.dwNumberOfProcessors = 8;
  info.dwProcessorType = PROCESSOR_AMD_X8664;
  info.wProcessorLevel = 6;
  info.wProcessorRevision = 0x5504;
  return info;
}

class MachineIdentity : public RegistryFixture {
 protected:
  // One m_identity serves several calls within a test, so the expectations also rely on
  // ComputeFrom replacing the earlier results.
  void Compute(const std::vector<CAdapter>& adapters, const CString& strName = u"HOST01") {
    CAdapterList list(adapters);
    m_identity.ComputeFrom(list.Head(), strName, Info(), CFingerprintSalts());
  }
  // The key is created without values: its existence alone decides the choice.
  void AddFamilyKey(const CString& strCandidate) {
    CRegHandle key;
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, FormatText(CMachineIdentity::kFamilyKeyFormat, strCandidate),
                            key.Receive()),
              ERROR_SUCCESS);
  }
  CMachineIdentity m_identity;
};

TEST_F(MachineIdentity, CandidatesLeaveOutVirtualProductsAndZeroAddresses) {
  struct Case {
    const char* name;
    std::vector<CAdapter> adapters;
    CStringArray candidates;  // empty: the fallback
  } cases[] = {
      {"only virtual products", {{"Microsoft Wi-Fi Direct Virtual Adapter", kMacA}, {"VMware Virtual Ethernet", kMacB}},
       {}},
      {"the search is case-sensitive", {{"microsoft loopback", kMacA}}, {u"00-1A-2B-3C-4D-5E"}},
      {"all-zero and empty addresses", {{"eth0", {0, 0, 0, 0, 0, 0}}, {"eth1", {}}, {"eth2", kMacB}},
       {u"02-00-00-00-00-01"}},
      {"kernel order kept", {{"eth1", kMacB}, {"Juniper Network Connect", kMacA}, {"eth0", kMacA}},
       {u"02-00-00-00-00-01", u"00-1A-2B-3C-4D-5E"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Compute(c.adapters);
    EXPECT_TRUE(m_identity.m_bIdentityAvailable);
    if (c.candidates.empty()) {
      ASSERT_EQ(m_identity.m_astrCandidates.size(), 1u);
      // A six-byte address gives 17 characters (12 digits and 5 dashes), so a length of 39 tells
      // the fallback from an address.
      EXPECT_EQ(m_identity.m_astrCandidates[0].GetLength(), 39);
      EXPECT_EQ(m_identity.m_astrDescriptions[0], u"HOST01");
    } else {
      EXPECT_EQ(m_identity.m_astrCandidates, c.candidates);
      // Unit indexes count the candidates kept, not the adapters walked: in the last case the
      // Juniper adapter is skipped and eth0, third in the list, gets index 1.
      EXPECT_EQ(m_identity.m_anUnitIndexes.back(), c.candidates.size() - 1);
    }
    EXPECT_EQ(m_identity.GetIdentityText(), m_identity.m_astrCandidates[0]);
  }
}

TEST_F(MachineIdentity, AtMostTenAdaptersAreWalked) {
  // The ten excluded adapters use up the walk. If the limit counted candidates instead, eth10
  // would be reached and chosen.
  std::vector<CAdapter> adapters(10, {"virtual: VMware", kMacA});
  adapters.push_back({"eth10", kMacB});
  Compute(adapters);
  ASSERT_EQ(m_identity.m_astrCandidates.size(), 1u);
  EXPECT_EQ(m_identity.m_astrCandidates[0].GetLength(), 39);  // the fallback
}

TEST_F(MachineIdentity, FirstCandidateWithKeysIsChosen) {
  Compute({{"eth0", kMacA}, {"eth1", kMacB}});
  EXPECT_EQ(m_identity.GetIdentityText(), u"00-1A-2B-3C-4D-5E");
  AddFamilyKey(u"02-00-00-00-00-01");
  // The adapters are the same as before, so only the new key can have moved the choice to the
  // second one.
  Compute({{"eth0", kMacA}, {"eth1", kMacB}});
  EXPECT_EQ(m_identity.GetIdentityText(), u"02-00-00-00-00-01");
  // The descriptions come right-trimmed, in step with the candidates.
  Compute({{"eth0   ", kMacA}});
  EXPECT_EQ(m_identity.m_astrDescriptions, CStringArray{u"eth0"});
}

TEST_F(MachineIdentity, FallbackIsTheFingerprintOfNameAndProcessor) {
  Compute({});
  CString strExpected;
  CMd5 md5;
  // The name is followed by the values of Info() as eight-digit hexadecimal: architecture 9, 8
  // processors, type 8664 (0x21D8), level 6 and revision 0x5504. A change in Info() needs the same
  // change here.
  md5.Fingerprint(u"HOST01 00000009 00000008 000021D8 00000006 00005504", strExpected);
  EXPECT_EQ(m_identity.GetIdentityText(), strExpected);
  Compute({});
  EXPECT_EQ(m_identity.GetIdentityText(), strExpected);
  Compute({}, u"HOST02");
  EXPECT_NE(m_identity.GetIdentityText(), strExpected);
}

TEST_F(MachineIdentity, NetworkAdaptersBlockListsEveryCandidate) {
  Compute({{"eth0", kMacA}, {"eth1", kMacB}});
  EXPECT_EQ(DescribeMachineIdentity(m_identity),
            (CStringArray{u"Address used ..: Yes", u"Value used ....: 00-1A-2B-3C-4D-5E", u"-",
                          u"Unit index ....: 0", u"MAC Address ...: 00-1A-2B-3C-4D-5E", u"Description ...: eth0", u"-",
                          u"Unit index ....: 1", u"MAC Address ...: 02-00-00-00-00-01", u"Description ...: eth1"}));
}

// The adapters of this machine: every one has a device behind it, and every
// interface with a device (other than loopback) is one.
TEST(GetAdaptersInfo, ReportsThePhysicalInterfacesOnly) {
  HMODULE h = LoadLibraryW(u"IPHLPAPI.DLL");
  ASSERT_NE(h, nullptr);
  auto pfn = reinterpret_cast<PFN_GetAdaptersInfo>(GetProcAddress(h, "GetAdaptersInfo"));
  ASSERT_NE(pfn, nullptr);
  FreeLibrary(h);

  std::vector<std::string> expected;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    std::string name = e.path().filename().string();
    struct stat st;
    // stat follows the "device" link, which purely virtual interfaces such as bridges lack.
    if (name != "lo" && stat((e.path() / "device").c_str(), &st) == 0) expected.push_back(name);
  }

  ULONG ulSize = 0;
  // The first call has no buffer and only asks for the size, which the second call then passes
  // back in.
  DWORD r = pfn(nullptr, &ulSize);
  if (expected.empty()) {
    EXPECT_EQ(r, ERROR_NO_DATA);
    GTEST_SKIP() << "no interface with a device on this machine";
  }
  ASSERT_EQ(r, ERROR_BUFFER_OVERFLOW);
  ASSERT_EQ(ulSize, expected.size() * sizeof(IP_ADAPTER_INFO));
  std::vector<IP_ADAPTER_INFO> buf(expected.size());
  ASSERT_EQ(pfn(buf.data(), &ulSize), ERROR_SUCCESS);
  std::vector<std::string> got;
  DWORD lastIndex = 0;
  for (const IP_ADAPTER_INFO* p = buf.data(); p; p = p->Next) {
    got.push_back(p->Description);
    EXPECT_STREQ(p->AdapterName, p->Description);
    EXPECT_EQ(p->Index, if_nametoindex(p->Description));
    // Kernel indexes start at 1, so the first adapter passes against the initial 0.
    EXPECT_GT(p->Index, lastIndex);  // the kernel's order
    lastIndex = p->Index;
    EXPECT_LE(p->AddressLength, static_cast<UINT>(MAX_ADAPTER_ADDRESS_LENGTH));
  }
  // Directory order is unspecified and the adapters come by index, so both lists are sorted before
  // they are compared.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

}  // namespace
