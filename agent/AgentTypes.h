// Names of the bits of an agent's type word: the agent's kind, and its
// operating system, processor and role.
#pragma once

#include "platform/Types.h"

// The part of the type word that names the agent's kind, and the part that
// names its operating system and role.
constexpr DWORD AGENT_TYPE_MASK = 0x27E;
constexpr DWORD AGENT_SYSTEM_MASK = 0xE0F800;

// The name of the first agent bit set (0x1, 0x2, 0x4, 0x8, 0x10, 0x80,
// 0x100 in that order); "<unknown>" when none is set.
LPCTSTR AgentTypeName(DWORD dwFlags);
// An empty text for 0; otherwise the name of the first operating-system,
// processor or role bit set, in the order of the table in AgentTypes.cpp;
// "<unknown>" when none is set.
LPCTSTR SystemTypeName(DWORD dwFlags);
