// Forwarding of a new password: the site's main analysis script chooses the
// agents and their script lines (ForwardPassword, SelectAgents), and the
// distribution serves them one after another (DistributeToAgents), queueing
// on the retry list what could not be delivered outside test mode.
//
// Agent sessions are reached through one process-wide delivery function
// (SetAgentDelivery), so that the distribution and the retry pass serve an
// agent the same way and tests can play the agents.
//
// Threads: runs on the connection's thread, after the client has had its
// reply; any number may run at once, each with its own agent list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "listener/RetryList.h"
#include "log/LogFile.h"
#include "platform/CString.h"

using AgentList = std::vector<std::unique_ptr<CRetryEntry>>;

// Serves one agent: a session for it that sends its script lines and, unless
// bTestMode, has them run. The mask list is what the session must hide.
using AgentDelivery =
    std::function<CRetryOutcome(const CRetryEntry& agent, CLogFile& log, BOOL bTestMode, const CStringArray& masks)>;

// The delivery in force, and its replacement (an empty one restores the
// default, which serves each agent through an agent session; its outcome is
// "unreachable" when the connection or the handshake failed).
AgentDelivery GetAgentDelivery();
void SetAgentDelivery(AgentDelivery delivery);

// The retry pass's deliverer: the delivery in force, outside test mode,
// with the entry's own mask list.
std::unique_ptr<CRetryDeliverer> MakeRetryDeliverer();

// Turns the main analysis output into agent records (address, port, label,
// script lines; both times now). Invalid definitions are logged as errors
// and mark the log for full output on error; every agent's lines are dumped,
// masked.
void SelectAgents(CLogFile& log, const CStringArray& arrOutput, const CStringArray& arrMasks, AgentList& agents);

// Serves every agent of the list in order (see the file comment). Outside
// test mode the deliveries are first kept on the retry list as the
// deliveries of request nSequence (0: a request that was not kept; it takes
// its number now), so that the list's order rule holds: a delivery older
// than what is queued or delivered for its agent and user is dropped, and
// one whose agent and user are being served already is queued behind that
// delivery instead of waiting for it.
void DistributeToAgents(CLogFile& log, BOOL bTestMode, const CString& strUserName, const CStringArray& arrMasks,
                        const AgentList& agents, std::uint64_t nSequence = 0);

// Runs the main analysis with the packet's fields and distributes to the
// agents it chose. nSequence: the number the retry list gave the request
// when it accepted it (CRetryList::Accept), or 0; a kept request that
// delivers nothing is resolved on the list.
void ForwardPassword(CLogFile& log, const CString& strSystem, const CString& strUserName, const CString& strPassword,
                     const CString& strTimestamp, const CString& strHostName, const CString& strHostUser,
                     const CString& strHostType, BOOL bTestMode, std::uint64_t nSequence = 0);
