// CMachineIdentity: the identity of this machine under which its security
// keys are stored (agent/SecurityKeyStore.h), and the candidates it was
// chosen from, as the start-up lists them in its "Network Adapters" block.
//
// The candidates are the hardware addresses of the network adapters
// ("00-1A-2B-3C-4D-5E"), at most 10 adapters, leaving out those whose
// description names a virtual or tunnel product and those with an all-zero
// address. A machine with no such adapter has one candidate instead: the
// fingerprint of its computer name and processor description. The identity
// is the first candidate that already has keys of the product family in the
// store, else the first candidate.
//
// One process-wide instance (GetMachineIdentity), computed on first use,
// which the start-up makes while only the main thread runs; afterwards the
// members only are read. Compute may be called from any thread: it computes
// once, under a lock.
#pragma once

#include <mutex>
#include <vector>

#include "crypto/FingerprintSalt.h"
#include "platform/CString.h"
#include "platform/NetworkAdapters.h"
#include "platform/SystemInfo.h"

class CMachineIdentity {
 public:
  static constexpr int kMaxAdapters = 10;
  static constexpr int kIdentityBytes = 256;
  static constexpr DWORD kAdapterBufferBytes = 40960;
  // The family key of a candidate: it exists when the machine with that
  // identity has keys of the product family.
  static constexpr const char16_t* kFamilyKeyFormat = u"SOFTWARE\\TARVOX\\Security Keys\\%s\\KOR";

  CMachineIdentity() = default;
  CMachineIdentity(const CMachineIdentity&) = delete;
  CMachineIdentity& operator=(const CMachineIdentity&) = delete;

  // Fills the members from the adapters, the computer name and the system
  // information on the first call; later calls return at once.
  void Compute();
  // Computes afresh from given sources (pAdapters: the adapter list, or
  // null), whether computed before or not.
  void ComputeFrom(const IP_ADAPTER_INFO* pAdapters, const CString& strComputerName, const SYSTEM_INFO& info,
                   const CFingerprintSalts& salts);
  // TRUE when the candidate's family key opens for querying values.
  static BOOL HasKeySet(const CString& strCandidate);

  // The identity text as UTF-16 (widened from the ANSI bytes).
  CString GetIdentityText() const;

  BOOL m_bIdentityAvailable = FALSE;
  BOOL m_bComputed = FALSE;
  char m_szIdentity[kIdentityBytes] = {};
  CString m_strComputerName;
  CStringArray m_astrCandidates;
  CStringArray m_astrDescriptions;  // parallel to the candidates
  std::vector<UINT> m_anUnitIndexes;  // parallel to the candidates

 private:
  void ComputeLocked(const IP_ADAPTER_INFO* pAdapters, const CString& strComputerName, const SYSTEM_INFO& info,
                     const CFingerprintSalts& salts);

  std::mutex m_lock;
};

// The process's instance.
CMachineIdentity& GetMachineIdentity();
