#include "agent/AgentRequest.h"

#include <atomic>

namespace {
std::atomic<int> s_nLastSequence{1000};
}

CAgentRequest::CAgentRequest() : m_nSequence(s_nLastSequence.fetch_add(1) + 1) {
  m_message.SetEncryption(ENCRYPT_SESSION);
}
