// CAgentRequest: the holder an agent session builds one request in. Each
// holder takes the next number of a process-wide sequence (the first is
// 1001); its message starts in ENCRYPT_SESSION. Only the message travels.
#pragma once

#include "agent/AgentMessage.h"
#include "platform/Object.h"

class CAgentRequest : public CObject {
 public:
  static constexpr int kRequestKind = 8;

  CAgentRequest();

  int m_nKind = kRequestKind;
  int m_nSequence;
  int m_anReserved[5] = {};
  CAgentMessage m_message;
};
