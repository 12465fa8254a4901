// The computations of the agent handshake that both sides make: the
// encipherment of a challenge under a label and a key, and the session text
// of a label and a key. The controller's side of the exchange is
// CAgentSession::Authenticate; the reference agent makes the other side from
// the same functions.
#pragma once

#include <vector>

#include "agent/HandshakeLabels.h"
#include "crypto/Blowfish.h"
#include "crypto/FingerprintSalt.h"
#include "platform/CString.h"
#include "platform/Types.h"

// Sizes of the controller's challenge and key block, and the largest
// challenge the controller takes from an agent.
constexpr size_t kControllerChallengeBytes = 64;
constexpr size_t kControllerKeyBlockBytes = 32;
constexpr size_t kMaxAgentChallengeBytes = 4096;

// A copy of the challenge enciphered (Blowfish CBC, fixed vector) under the
// key text label + key, in the ANSI code page with its zero byte. A
// challenge whose length is not a multiple of 8 is returned unenciphered.
std::vector<BYTE> EncipherChallenge(const CString& strLabel, const CString& strKey, const std::vector<BYTE>& challenge);

// EncipherChallenge for several challenges whose keys are known at the same
// moment (both directions of a handshake step, or every key of the store):
// their schedules are built side by side, four at a time, and wiped after
// use. The results are in the order of the jobs.
struct CChallengeJob {
  const CString& strLabel;
  const CString& strKey;
  const std::vector<BYTE>& challenge;
};
std::vector<std::vector<BYTE>> EncipherChallenges(const std::vector<CChallengeJob>& jobs);

// The ciphers of several key texts (label + key, as EncipherChallenge takes
// them), their schedules built side by side, four at a time: for a
// handshake whose keys are known before one of its challenges is. Each
// cipher is wiped once it has served (Wipe) and all are wiped when the
// object goes; the object lives for one handshake.
class CChallengeCiphers {
 public:
  struct CKeyText {
    const CString& strLabel;
    const CString& strKey;
  };
  explicit CChallengeCiphers(const std::vector<CKeyText>& texts);
  ~CChallengeCiphers();
  CChallengeCiphers(const CChallengeCiphers&) = delete;
  CChallengeCiphers& operator=(const CChallengeCiphers&) = delete;

  size_t GetCount() const { return m_ciphers.size(); }
  // A copy of the challenge enciphered with cipher i, as EncipherChallenge
  // makes it; empty once cipher i was wiped.
  std::vector<BYTE> Encipher(size_t i, const std::vector<BYTE>& challenge) const;
  void Wipe(size_t i);

 private:
  std::vector<CBlowfish> m_ciphers;
  std::vector<bool> m_bWiped;
};

// The fingerprint of label + key: the session text of one direction.
CString MakeSessionText(const CFingerprintSalts& salts, const CString& strLabel, const CString& strKey);

// Session binding, an extension of the handshake that this controller and
// credflow-agent speak. The controller announces it with kBindingMark at the
// start of the padding filler of request 24, and an agent that binds answers
// with the same mark in the padding filler of its reply. Every receiver skips
// a padding record whatever it holds, so an agent or controller that does
// not know the mark goes on as before, and no field is added that such a
// peer might refuse. Once both sides announced it, the session texts are
// made by MakeBoundSessionText: they depend on both challenges and the
// controller's key block, so that no message of another connection
// deciphers in this one. A side that requires binding refuses a peer that
// did not announce it: a device on the way that removes the mark gets a
// failed session, and one that removes it from one direction only leaves
// the two sides with different session texts, so that the first session
// message fails.
constexpr BYTE kBindingMark[4] = {'K', 'C', 'B', 1};

// The fingerprint of label + key + "-" + the controller's challenge, the
// agent's challenge and the key block in hexadecimal, each after a "-".
CString MakeBoundSessionText(const CFingerprintSalts& salts, const CString& strLabel, const CString& strKey,
                             const std::vector<BYTE>& controllerChallenge, const std::vector<BYTE>& agentChallenge,
                             const std::vector<BYTE>& keyBlock);

// The labels of the settings "Settings strAgentLabel" and "Settings
// strControllerLabel", read afresh; a pair that is not valid gives the
// built-in labels, with a warning on the main log (once per bad pair).
CHandshakeLabels ReadHandshakeLabels();

// Wipes a byte block that held key material.
void WipeBytes(std::vector<BYTE>& bytes);
