#include "agent/Handshake.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "crypto/Blowfish.h"
#include "crypto/Md5.h"
#include "log/LogFile.h"
#include "support/ControllerSettings.h"

BOOL AreValidHandshakeLabels(const CString& strAgent, const CString& strController) {
  auto valid = [](const CString& s) {
    if (s.GetLength() != kHandshakeLabelLength) return false;
    for (char16_t c : s.Str()) {
      if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
  };
  return valid(strAgent) && valid(strController) && !(strAgent == strController);
}

std::vector<BYTE> EncipherChallenge(const CString& strLabel, const CString& strKey, const std::vector<BYTE>& challenge) {
  std::vector<std::vector<BYTE>> out = EncipherChallenges({{strLabel, strKey, challenge}});
  return std::move(out.front());
}

std::vector<std::vector<BYTE>> EncipherChallenges(const std::vector<CChallengeJob>& jobs) {
  std::vector<CChallengeCiphers::CKeyText> texts;
  texts.reserve(jobs.size());
  for (const CChallengeJob& job : jobs) texts.push_back({job.strLabel, job.strKey});
  CChallengeCiphers ciphers(texts);
  std::vector<std::vector<BYTE>> out;
  out.reserve(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    out.push_back(ciphers.Encipher(i, jobs[i].challenge));
    ciphers.Wipe(i);
  }
  return out;
}

CChallengeCiphers::CChallengeCiphers(const std::vector<CKeyText>& texts)
    : m_bWiped(texts.size(), false) {
  m_ciphers.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) m_ciphers.emplace_back(CBlowfish::CUnkeyed{});
  constexpr size_t kAtOnce = 4;
  for (size_t first = 0; first < texts.size(); first += kAtOnce) {
    const size_t n = std::min(kAtOnce, texts.size() - first);
    CString astrKeyTexts[kAtOnce];
    const CString* apstrKeyTexts[kAtOnce];
    CBlowfish* apCiphers[kAtOnce];
    for (size_t k = 0; k < n; ++k) {
      astrKeyTexts[k] = texts[first + k].strLabel + texts[first + k].strKey;
      apstrKeyTexts[k] = &astrKeyTexts[k];
      apCiphers[k] = &m_ciphers[first + k];
    }
    CBlowfish::SetKeys(apCiphers, apstrKeyTexts, static_cast<int>(n));
    for (size_t k = 0; k < n; ++k) astrKeyTexts[k].Wipe();
  }
}

CChallengeCiphers::~CChallengeCiphers() {
  for (size_t i = 0; i < m_ciphers.size(); ++i) Wipe(i);
}

std::vector<BYTE> CChallengeCiphers::Encipher(size_t i, const std::vector<BYTE>& challenge) const {
  if (m_bWiped[i]) return {};
  std::vector<BYTE> result(challenge);
  if (!result.empty() && result.size() % CBlowfish::kBlockBytes == 0) {
    m_ciphers[i].Encrypt(result.data(), static_cast<DWORD>(result.size()));
  }
  return result;
}

void CChallengeCiphers::Wipe(size_t i) {
  if (m_bWiped[i]) return;
  m_ciphers[i].Wipe();  // the schedule of a key
  m_bWiped[i] = true;
}

CString MakeSessionText(const CFingerprintSalts& salts, const CString& strLabel, const CString& strKey) {
  CString strText = strLabel + strKey;
  CString strFingerprint;
  CMd5 md5;
  md5.Fingerprint(salts, strText, strFingerprint);
  strText.Wipe();
  return strFingerprint;
}

CString MakeBoundSessionText(const CFingerprintSalts& salts, const CString& strLabel, const CString& strKey,
                             const std::vector<BYTE>& controllerChallenge, const std::vector<BYTE>& agentChallenge,
                             const std::vector<BYTE>& keyBlock) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  // Made in one block of its final size: growing would leave copies of the
  // key behind.
  std::u16string text;
  text.reserve(static_cast<size_t>(strLabel.GetLength() + strKey.GetLength()) + 3 +
               2 * (controllerChallenge.size() + agentChallenge.size() + keyBlock.size()));
  text.append(strLabel.Str());
  text.append(strKey.Str());
  for (const std::vector<BYTE>* pBlock : {&controllerChallenge, &agentChallenge, &keyBlock}) {
    text.push_back(u'-');
    for (BYTE b : *pBlock) {
      text.push_back(kHex[b >> 4]);
      text.push_back(kHex[b & 15]);
    }
  }
  CString strText(text.data(), static_cast<int>(text.size()));
  SecureZero(text.data(), text.size() * sizeof(char16_t));
  CString strFingerprint;
  CMd5 md5;
  md5.Fingerprint(salts, strText, strFingerprint);
  strText.Wipe();
  return strFingerprint;
}

CHandshakeLabels ReadHandshakeLabels() {
  CHandshakeLabels labels;
  const CString strAgent = CControllerSettings::ReadString(CControllerSettings::kAgentLabel, kDefaultAgentLabel);
  const CString strController =
      CControllerSettings::ReadString(CControllerSettings::kControllerLabel, kDefaultControllerLabel);
  if (AreValidHandshakeLabels(strAgent, strController)) {
    labels.strAgent = strAgent;
    labels.strController = strController;
    return labels;
  }
  static std::mutex lock;
  static CString strReported;
  std::lock_guard<std::mutex> l(lock);
  const CString strPair = strAgent + u"|" + strController;
  if (!(strPair == strReported)) {
    strReported = strPair;
    GetMainLog().Write(u"Warn ..: %s and %s must be five printable characters each, and differ; the built-in labels "
                       u"are used",
                       CControllerSettings::kAgentLabel, CControllerSettings::kControllerLabel);
  }
  return labels;
}

void WipeBytes(std::vector<BYTE>& bytes) {
  SecureZero(bytes.data(), bytes.size());
  bytes.clear();
}
