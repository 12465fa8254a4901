// The two handshake labels every agent of a site shares with the controller:
// five printable ASCII characters each, different from each other. The agent
// label goes before a key text to encipher the controller's challenge (and
// forms the controller's receiving session text); the controller label
// enciphers the agent's challenge (and forms its sending session text).
#pragma once

#include "platform/CString.h"

constexpr const char16_t* kDefaultAgentLabel = u"MKAgt";
constexpr const char16_t* kDefaultControllerLabel = u"MKCtl";
constexpr int kHandshakeLabelLength = 5;

struct CHandshakeLabels {
  CString strAgent = kDefaultAgentLabel;
  CString strController = kDefaultControllerLabel;
};

// TRUE when the two texts can serve as labels: five printable ASCII
// characters each, and not the same.
BOOL AreValidHandshakeLabels(const CString& strAgent, const CString& strController);
