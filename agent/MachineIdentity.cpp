#include "agent/MachineIdentity.h"

#include <cstring>
#include <memory>

#include "agent/FingerprintSalts.h"
#include "crypto/Md5.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace {

// Adapters of these products are virtual or tunnels: their addresses do not
// name the machine. Case-sensitive, as the products write their names.
const char* const kSkippedDescriptions[] = {"VMware", "Juniper", "Bluetooth", "Microsoft"};

CString RightTrimmed(const char* psz, size_t nMax) {
  CString s = FromAnsi(std::string_view(psz, strnlen(psz, nMax)));
  s.TrimRight();
  return s;
}

}  // namespace

void CMachineIdentity::Compute() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_bComputed) return;

  std::unique_ptr<BYTE[]> pBuffer;
  const IP_ADAPTER_INFO* pAdapters = nullptr;
  if (HMODULE hLib = LoadLibraryW(u"Iphlpapi.dll")) {
    auto pfn = reinterpret_cast<PFN_GetAdaptersInfo>(GetProcAddress(hLib, "GetAdaptersInfo"));
    if (pfn) {
      // Aligned for the entries written into it.
      static_assert(alignof(IP_ADAPTER_INFO) <= alignof(std::max_align_t));
      pBuffer.reset(new BYTE[kAdapterBufferBytes]);
      ULONG ulSize = kAdapterBufferBytes;
      if (pfn(reinterpret_cast<PIP_ADAPTER_INFO>(pBuffer.get()), &ulSize) == ERROR_SUCCESS)
        pAdapters = reinterpret_cast<const IP_ADAPTER_INFO*>(pBuffer.get());
    }
    FreeLibrary(hLib);
  }
  char szName[256] = {};
  DWORD nSize = sizeof szName;
  if (!GetComputerNameA(szName, &nSize)) szName[0] = 0;
  SYSTEM_INFO info;
  GetSystemInfo(&info);

  ComputeLocked(pAdapters, FromAnsi(std::string_view(szName, strnlen(szName, sizeof szName))), info,
                ReadFingerprintSalts());
}

void CMachineIdentity::ComputeFrom(const IP_ADAPTER_INFO* pAdapters, const CString& strComputerName,
                                   const SYSTEM_INFO& info, const CFingerprintSalts& salts) {
  std::lock_guard<std::mutex> lock(m_lock);
  ComputeLocked(pAdapters, strComputerName, info, salts);
}

void CMachineIdentity::ComputeLocked(const IP_ADAPTER_INFO* pAdapters, const CString& strComputerName,
                                     const SYSTEM_INFO& info, const CFingerprintSalts& salts) {
  m_bComputed = TRUE;
  m_bIdentityAvailable = FALSE;
  m_astrCandidates.clear();
  m_astrDescriptions.clear();
  m_anUnitIndexes.clear();

  int nWalked = 0;
  for (const IP_ADAPTER_INFO* p = pAdapters; p && nWalked < kMaxAdapters; p = p->Next, ++nWalked) {
    const std::string_view description(p->Description, strnlen(p->Description, sizeof p->Description));
    bool bSkip = false;
    for (const char* pszWord : kSkippedDescriptions) bSkip = bSkip || description.find(pszWord) != std::string_view::npos;
    if (bSkip || p->AddressLength == 0) continue;
    const UINT nBytes = p->AddressLength < MAX_ADAPTER_ADDRESS_LENGTH ? p->AddressLength : MAX_ADAPTER_ADDRESS_LENGTH;
    CString strAddress;
    bool bNonZero = false;
    for (UINT i = 0; i < nBytes; ++i) {
      strAddress.AppendFormat(i ? u"-%02X" : u"%02X", p->Address[i]);
      bNonZero = bNonZero || p->Address[i] != 0;
    }
    if (!bNonZero) continue;
    m_astrCandidates.push_back(strAddress);
    m_astrDescriptions.push_back(RightTrimmed(p->Description, sizeof p->Description));
    m_anUnitIndexes.push_back(static_cast<UINT>(m_anUnitIndexes.size()));
  }
  if (!m_astrCandidates.empty()) m_bIdentityAvailable = TRUE;
  m_strComputerName = strComputerName;

  if (m_astrCandidates.empty()) {
    CString strSystem = FormatText(u"%s %08X %08X %08X %08X %08X", strComputerName,
                                   static_cast<DWORD>(info.wProcessorArchitecture), info.dwNumberOfProcessors,
                                   info.dwProcessorType, static_cast<DWORD>(info.wProcessorLevel),
                                   static_cast<DWORD>(info.wProcessorRevision));
    // Each character reduced to its low 8 bits and read back as ANSI text.
    std::string bytes;
    for (char16_t c : strSystem.Str()) bytes.push_back(static_cast<char>(c & 0xFF));
    CString strFingerprint;
    CMd5 md5;
    md5.Fingerprint(salts, FromAnsi(bytes), strFingerprint);
    m_astrCandidates.push_back(strFingerprint);
    m_astrDescriptions.push_back(strComputerName);
    m_anUnitIndexes.push_back(0);
  }

  const CString* pChosen = &m_astrCandidates.front();
  for (const CString& strCandidate : m_astrCandidates) {
    if (HasKeySet(strCandidate)) {
      pChosen = &strCandidate;
      break;
    }
  }
  std::memset(m_szIdentity, 0, sizeof m_szIdentity);
  const size_t n = WideToAnsiBuffer(pChosen->Str(), m_szIdentity, sizeof m_szIdentity - 1);
  if (n > 0) m_bIdentityAvailable = TRUE;
}

BOOL CMachineIdentity::HasKeySet(const CString& strCandidate) {
  CRegHandle key;
  LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, FormatText(kFamilyKeyFormat, strCandidate).GetString(), 0,
                         KEY_QUERY_VALUE, key.Receive());
  return r == ERROR_SUCCESS ? TRUE : FALSE;
}

CString CMachineIdentity::GetIdentityText() const {
  return FromAnsi(std::string_view(m_szIdentity, strnlen(m_szIdentity, sizeof m_szIdentity)));
}

CMachineIdentity& GetMachineIdentity() {
  static CMachineIdentity s_identity;
  return s_identity;
}
