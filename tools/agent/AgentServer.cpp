#include "tools/agent/AgentServer.h"

#include <algorithm>
#include <system_error>

#include "agent/AgentSocket.h"
#include "log/LogFile.h"
#include "platform/Time.h"

namespace {

// A connection thread's stack: the session's messages and ciphers take a few
// tens of KiB. The default 8 MiB stack would be mapped and unmapped afresh
// for every connection.
constexpr size_t kConnectionStackBytes = 512 * 1024;
// Emptied folders kept for later connections, at most.
constexpr int kMaxSpareFolders = 16;

}  // namespace

CAgentServer::CAgentServer(const CAgentSetup& setup, const CAllowedClients& allowed, int nMaxConnections,
                           int nMaxPerAddress)
    : m_setup(setup),
      m_allowed(allowed),
      m_nMaxConnections(nMaxConnections),
      m_nMaxPerAddress(nMaxPerAddress),
      m_spareFolders(static_cast<size_t>(std::clamp(nMaxConnections, 1, kMaxSpareFolders))) {}

CAgentServer::~CAgentServer() {
  Stop();
  Reap(true);
}

void CAgentServer::Log(const CString& strText) {
  GetMainLog().Write(u"%s %s", CTime::GetCurrentTime().Format(u"%Y-%m-%d %H:%M:%S"), strText);
}

BOOL CAgentServer::Listen(DWORD dwAddress, int nPort, CString& strError) {
  m_listener = socket(AF_INET, SOCK_STREAM, 0);
  if (!m_listener.IsValid()) {
    strError = FormatText(u"Error creating socket - %d", WSAGetLastError());
    return FALSE;
  }
  const int nOn = 1;
  setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&nOn), sizeof nOn);
  SOCKADDR_IN addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.S_un.S_addr = htonl(dwAddress);
  addr.sin_port = htons(static_cast<WORD>(nPort));
  if (bind(m_listener, reinterpret_cast<const SOCKADDR*>(&addr), sizeof addr) != 0 ||
      listen(m_listener, SOMAXCONN) != 0) {
    strError = FormatText(u"Cannot listen on port %d (socket error %d)", nPort, WSAGetLastError());
    m_listener.Close();
    return FALSE;
  }
  int nLen = sizeof addr;
  getsockname(m_listener, reinterpret_cast<SOCKADDR*>(&addr), &nLen);
  m_nPort = ntohs(addr.sin_port);
  return TRUE;
}

void CAgentServer::Run() {
  while (!m_bStop.load()) {
    CSocketSet set;
    set.Set(m_listener);
    const TIMEVAL tv{1, 0};
    const int n = select(0, &set, nullptr, nullptr, &tv);
    Reap(false);
    if (m_bStop.load()) break;
    if (n <= 0) continue;
    SOCKADDR_IN peer{};
    int nLen = sizeof peer;
    SOCKET s = accept(m_listener, reinterpret_cast<SOCKADDR*>(&peer), &nLen);
    if (!s.IsValid()) continue;
    const CString strPeer = FormatText(u"%s:%u", inet_ntoa(peer.sin_addr), unsigned(ntohs(peer.sin_port)));
    if (!m_allowed.IsAllowed(ntohl(peer.sin_addr.S_un.S_addr))) {
      Log(FormatText(u"Refused %s: not a controller address this agent serves", strPeer));
      s.Close();
      continue;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (static_cast<int>(m_slots.size()) >= m_nMaxConnections) {
      Log(FormatText(u"Refused %s: %d connections are being served already", strPeer, m_nMaxConnections));
      s.Close();
      continue;
    }
    const DWORD dwAddress = ntohl(peer.sin_addr.S_un.S_addr);
    int nFromAddress = 0;
    for (const CSlot& other : m_slots) {
      if (other.dwAddress == dwAddress && !other.bDone.load()) ++nFromAddress;
    }
    if (nFromAddress >= m_nMaxPerAddress) {
      Log(FormatText(u"Refused %s: %d connections of this address are being served already", strPeer,
                     m_nMaxPerAddress));
      s.Close();
      continue;
    }
    CSlot& slot = m_slots.emplace_back();
    slot.dwAddress = dwAddress;
    slot.socket = std::make_unique<CAgentSocket>(std::move(s));
    const int nNumber = ++m_nNext;
    try {
      slot.thread = CThread(kConnectionStackBytes, [this, &slot, nNumber, strPeer] {
        {
          CAgentConnection connection(m_setup, nNumber, strPeer, &m_spareFolders);
          connection.Serve(*slot.socket);
        }
        slot.bDone.store(true);
      });
    } catch (const std::system_error&) {
      // No thread to serve it: the connection is closed unserved.
      Log(FormatText(u"Refused %s: no thread could be started for it", strPeer));
      slot.socket->Close();
      slot.bDone.store(true);
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_listener.Close();
    for (CSlot& slot : m_slots) slot.socket->Abort();
  }
  Reap(true);
  m_spareFolders.RemoveAll();
}

void CAgentServer::Stop() {
  m_bStop.store(true);
  // Shuts the listener down: the select in Run wakes at once.
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_listener.IsValid()) shutdown(m_listener, SD_BOTH);
  for (CSlot& slot : m_slots) slot.socket->Abort();
}

void CAgentServer::Reap(bool bAll) {
  std::list<CSlot> done;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_slots.begin(); it != m_slots.end();) {
      auto next = std::next(it);
      if (bAll || it->bDone.load()) done.splice(done.end(), m_slots, it);
      it = next;
    }
  }
  for (CSlot& slot : done) {
    if (slot.thread.joinable()) slot.thread.join();
  }
}
