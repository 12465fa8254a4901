#include "listener/ServerThread.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include "agent/AgentSession.h"
#include "listener/AllowedClients.h"
#include "listener/Connection.h"
#include "listener/DatabaseInit.h"
#include "listener/RetryList.h"
#include "log/LogFile.h"
#include "platform/Memory.h"
#include "platform/Thread.h"
#include "platform/Time.h"
#include "processing/Forwarding.h"
#include "script/AppPaths.h"
#include "script/ScriptRunner.h"
#include "support/ControllerSettings.h"
#include "support/ControllerStatistics.h"
#include "support/Masking.h"
#include "support/RegistryKey.h"

namespace {

constexpr DWORD kCounterStart = 100;
constexpr DWORD kCounterLimit = 9000;
constexpr long kWaitSeconds = 5;
constexpr DWORD kStartFailurePauseMs = 200;
constexpr size_t kResumerStackBytes = 512 * 1024;

// Used by the server thread alone; atomic only so that a later server in the
// same process (tests) reads it without a race.
std::atomic<DWORD> g_dwConnectionCounter{kCounterStart};

}  // namespace

DWORD NextConnectionNumber() { return ++g_dwConnectionCounter; }
void SetConnectionCounter(DWORD dwValue) { g_dwConnectionCounter = dwValue; }

CServerThread::CServerThread(UINT nPort) : m_nPort(nPort) {
  if (WSAStartup(MAKEWORD(2, 0), &m_wsaData) != 0) {
    GetMainLog().WriteSocketError(u"WinSock startup failure.");
    return;
  }
  m_bSocketLibrary = TRUE;
}

CServerThread::~CServerThread() {
  m_bRunning = FALSE;
  CloseListenSocket();
  if (m_thread.joinable()) m_thread.join();
  if (m_socket.IsValid()) closesocket(m_socket);
  // Connections still running: their objects are freed only after their
  // threads end. A client that never sends would hold its thread forever,
  // so each socket is shut down first.
  std::vector<CConnection*> remaining;
  {
    CSingleLock lock(&m_lock, true);
    remaining.assign(m_liveList.begin(), m_liveList.end());
    remaining.insert(remaining.end(), m_finishedList.begin(), m_finishedList.end());
    m_liveList.clear();
    m_finishedList.clear();
  }
  for (CConnection* p : remaining) p->ShutdownSocket();
  for (CConnection* p : remaining) delete p;
  if (m_bSocketLibrary) WSACleanup();
}

BOOL CServerThread::CreateSocket() {
  if (!m_bSocketLibrary) {
    m_strStartFailure = u"the socket library did not start";
    return FALSE;
  }
  CLogFile& log = GetMainLog();
  m_socket = socket(AF_INET, SOCK_STREAM, 0);
  log.Trace(4, u"Socket %d created", m_socket.Handle());
  if (m_socket == INVALID_SOCKET) {
    SetSocketStartFailure(u"no socket");
    return FALSE;
  }

  std::memset(&m_localAddress, 0, sizeof m_localAddress);
  m_localAddress.sin_family = AF_INET;
  m_localAddress.sin_addr.S_un.S_addr = htonl(INADDR_ANY);
  m_localAddress.sin_port = htons(static_cast<WORD>(m_nPort & 0xFFFF));
  // A restarted controller must be able to bind its port while connections
  // of the previous run linger in TIME_WAIT, as it can on Windows.
  const DWORD dwOn = 1;
  setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&dwOn), sizeof dwOn);
  const int nBind = bind(m_socket, reinterpret_cast<const SOCKADDR*>(&m_localAddress), sizeof m_localAddress);
  log.Trace(4, u"Socket %d bound to port %d", m_socket.Handle(), static_cast<int>(m_nPort));
  if (nBind == SOCKET_ERROR) {
    const int nCode = WSAGetLastError();
    m_socket.Close();
    WSASetLastError(nCode);
    SetSocketStartFailure(u"cannot bind");
    WSASetLastError(nCode);
    log.WriteSocketError(u"Socket Bind failure.");
    return FALSE;
  }

  int nLength = sizeof m_localAddress;
  const int nName = getsockname(m_socket, reinterpret_cast<SOCKADDR*>(&m_localAddress), &nLength);
  log.Trace(4, u"Get local socket name status %d", nName);
  if (nName == 0) {
    m_nBoundPort = ntohs(m_localAddress.sin_port);
    return TRUE;
  }
  const int nCode = WSAGetLastError();
  m_socket.Close();
  WSASetLastError(nCode);
  SetSocketStartFailure(u"cannot name the socket of");
  WSASetLastError(nCode);
  log.WriteSocketError(u"Failed to get Socket name.");
  return FALSE;
}

CString CServerThread::GetListenAddressText() const {
  const DWORD dwAddress = ntohl(m_localAddress.sin_addr.S_un.S_addr);
  return FormatText(u"%u.%u.%u.%u:%u", dwAddress >> 24, (dwAddress >> 16) & 0xFF, (dwAddress >> 8) & 0xFF,
                    dwAddress & 0xFF, m_nBoundPort != 0 ? m_nBoundPort : (m_nPort & 0xFFFF));
}

void CServerThread::SetSocketStartFailure(const CString& strCall) {
  const int nCode = WSAGetLastError();
  CString strText;
  GetSocketErrorText(nCode, strText);
  strText.TrimRight(u"\r\n. ");
  if (m_strStartFailure.IsEmpty())
    m_strStartFailure = FormatText(u"%s %s: %s (%d)", strCall, GetListenAddressText(), strText, nCode);
}

int CServerThread::Listen() {
  const int nStatus = listen(m_socket, SOMAXCONN);
  GetMainLog().Trace(4, u"Listening on Socket %d : Status %d", m_socket.Handle(), nStatus);
  if (nStatus != 0) {
    const int nCode = WSAGetLastError();
    SetSocketStartFailure(u"cannot listen on");
    WSASetLastError(nCode);
    GetMainLog().WriteSocketError(u"::listen() faliure");
  }
  return nStatus;
}

BOOL CServerThread::StartServer() {
  m_bRunning = FALSE;
  if (!CreateSocket()) return FALSE;
  // The socket listens from here on, before the database initialisation:
  // on Linux a second socket with SO_REUSEADDR may bind a port that is bound
  // but not yet listening, and the first would then fail at its listen.
  // Clients that connect meanwhile wait in the backlog until the server loop
  // accepts them.
  if (Listen() != 0) {
    m_socket.Close();
    return FALSE;
  }
  try {
    m_thread = std::thread([this] {
      ServerLoop();
      m_threadSignal.Set();
    });
  } catch (const std::system_error&) {
    // No thread (the system's thread limit): the server does not run; the
    // bound socket is released with this object.
    m_strStartFailure = FormatText(u"no server thread for %s", GetListenAddressText());
    return FALSE;
  }
  m_threadSignal.Wait(INFINITE);
  return m_bRunning.load();
}

void CServerThread::CloseListenSocket() {
  // Shutting the listening socket down wakes a server thread waiting on it
  // at once and makes its accept fail, which ends the loop. The descriptor
  // itself is closed once the server thread has ended (destructor): closed
  // earlier, its number could be reused by another socket of this process
  // (a notification to systemd) before the server thread's next wait, which
  // would then wait on the wrong socket.
  if (m_socket.IsValid() && !m_bClosed.exchange(TRUE)) shutdown(m_socket, SD_BOTH);
}

int CServerThread::LiveThreadCount() {
  CSingleLock lock(&m_lock, true);
  return static_cast<int>(m_liveList.size());
}

void CServerThread::EndConnections() {
  CScriptRunner::TerminateAll();
  CSingleLock lock(&m_lock, true);
  for (CConnection* p : m_liveList) p->ShutdownSocket();
}

void CServerThread::ServerLoop() {
  // The retry list is read before the database script runs, so that its
  // lines come before the script's block; its passes and the requests kept
  // from before the start wait for the script.
  OpenRetryList();
  RunDatabaseInitialisation();
  StartRetryWorker();
  m_bRunning = TRUE;
  m_threadSignal.Set();

  // When the last retry pass ran or a client was accepted: a stretch of
  // failing accepts counts as a time without connections.
  std::uint64_t nLastEvent = GetTickCount64();
  do {
    if (g_dwConnectionCounter.load() >= kCounterLimit) g_dwConnectionCounter = kCounterStart;
    CSocketSet readSet;
    CSocketSet exceptSet;
    readSet.Set(m_socket);
    exceptSet.Set(m_socket);
    const TIMEVAL timeout{kWaitSeconds, 0};
    const int nReady = select(0, &readSet, nullptr, &exceptSet, &timeout);
    if (nReady != 0) {
      // A client waits, the socket was closed, or the wait failed: in the
      // last two cases accepting fails and the loop ends.
      const int nError = AcceptOne();
      if (nError == 0) {
        nLastEvent = GetTickCount64();
      } else {
        // The stop closed the socket, or accepting cannot work again: the
        // loop ends. A failure that concerns one client or passes with time
        // (the client reset before it was accepted, descriptors or threads
        // exhausted for the moment) is reported and the server goes on, so
        // that one such moment does not leave the service deaf until it is
        // restarted.
        if (m_bClosed.load() || !IsTransientStartFailure(nError)) break;
        ReportStartFailure(nError);
        // The waiting client stays in the backlog and ends every wait at
        // once; the retry passes keep their rhythm all the same.
        if (GetTickCount64() - nLastEvent >= kWaitSeconds * 1000) {
          ++m_dwRetryPasses;
          RunRetryPass();
          nLastEvent = GetTickCount64();
        }
      }
    } else {
      ++m_dwRetryPasses;
      RunRetryPass();
      nLastEvent = GetTickCount64();
    }
    // Finished connections are released at every pass, a time-out included,
    // so that a burst of clients that have all gone leaves nothing behind.
    DeleteFinished();
    ReleaseMemoryAfterBurst();
    WriteDueReports();
  } while (m_bRunning.load());

  m_bRunning = FALSE;
  // Agent sessions in progress end at once: the connection threads that
  // distribute can finish within the stop's time. A pass in progress ends
  // between attempts; its block reaches the log and its entries stay queued.
  CAgentSession::AbortAll();
  m_bStopResuming = true;
  if (m_resumer.joinable()) m_resumer.join();
  GetRetryList().SetWaker(nullptr);
  if (m_pRetryWorker) m_pRetryWorker->Stop();
  DeleteFinished();
}

int CServerThread::AcceptOne() {
  SOCKADDR_IN peer{};
  int nLength = sizeof peer;
  SOCKET s = accept(m_socket, reinterpret_cast<SOCKADDR*>(&peer), &nLength);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  ReadLimits();
  // The address is checked before any limit: a client that is not allowed
  // counts only against the refused clients' own limit.
  const DWORD dwAddress = ntohl(peer.sin_addr.S_un.S_addr);
  const bool bAllowed = m_pCachedAllowed->IsAllowed(dwAddress) != FALSE;
  Limit limit;
  {
    CSingleLock lock(&m_lock, true);
    limit = LimitFor(dwAddress, bAllowed);
  }
  if (limit != Limit::kNone) {
    // At a limit the client is closed at once: it learns now instead of
    // waiting in the backlog, and it takes no thread.
    s.Close();
    GetControllerStatistics().CountConnectionTurnedAway();
    const std::uint64_t nNow = GetTickCount64();
    DWORD dwCount = 0;
    switch (limit) {
      case Limit::kTotal:
        if (m_turnedAway.Occurred(nNow, &dwCount)) WriteTurnedAway(dwCount, m_dwCachedLimit);
        break;
      case Limit::kPerAddress:
        m_dwLastCrowdedAddress = dwAddress;
        if (m_perAddressTurnedAway.Occurred(nNow, &dwCount)) WritePerAddressTurnedAway(dwCount, m_dwCachedPerAddress);
        break;
      default:
        if (m_refusedTurnedAway.Occurred(nNow, &dwCount)) WriteRefusedTurnedAway(dwCount);
        break;
    }
    return 0;
  }
  auto* pConnection = new CConnection(this);
  if (pConnection->Start(std::move(s), peer, bAllowed)) {
    GetControllerStatistics().CountConnectionAccepted();
    m_nPeakLive = std::max(m_nPeakLive, LiveThreadCount());
    return 0;
  }
  const int nError = pConnection->m_nStartError;
  delete pConnection;
  return nError;
}

CServerThread::Limit CServerThread::LimitFor(DWORD dwAddress, bool bAllowed) {
  const auto it = m_liveByAddress.find(dwAddress);
  const DWORD dwFromAddress = it == m_liveByAddress.end() ? 0 : it->second;
  if (!bAllowed) return m_dwLiveRefused >= kMaxRefusedConnections ? Limit::kRefused : Limit::kNone;
  if (m_dwLiveAllowed >= m_dwCachedLimit) return Limit::kTotal;
  if (dwFromAddress >= m_dwCachedPerAddress) return Limit::kPerAddress;
  return Limit::kNone;
}

void CServerThread::ReadLimits() {
  // Read at most once a second: the accept loop is the one thread every
  // client passes, and a registry read there sets the ceiling under load. A
  // changed value still takes effect within a second.
  const std::uint64_t nNow = GetTickCount64();
  if (m_pCachedAllowed && m_dwLimitReadAt != 0 && nNow - m_dwLimitReadAt < 1000) return;
  const DWORD dwLimit = CControllerSettings::ReadDWORD(CControllerSettings::kMaxConnections, 0);
  m_dwCachedLimit = dwLimit != 0 ? dwLimit : kDefaultMaxConnections;
  const DWORD dwPerAddress = CControllerSettings::ReadDWORD(CControllerSettings::kMaxConnectionsPerAddress, 0);
  m_dwCachedPerAddress = dwPerAddress != 0 ? dwPerAddress : kDefaultMaxConnectionsPerAddress;
  m_pCachedAllowed = std::make_unique<CAllowedClients>(CAllowedClients::FromSettings());
  m_dwLimitReadAt = nNow == 0 ? 1 : nNow;
}

DWORD CServerThread::MaxConnections() {
  ReadLimits();
  return m_dwCachedLimit;
}

void CServerThread::CountLive(const CConnection* pConnection, bool bAdd) {
  DWORD& dwKind = pConnection->m_bAllowedPeer ? m_dwLiveAllowed : m_dwLiveRefused;
  DWORD& dwAddress = m_liveByAddress[pConnection->m_dwPeer];
  if (bAdd) {
    ++dwKind;
    ++dwAddress;
    return;
  }
  if (dwKind > 0) --dwKind;
  if (dwAddress > 1) --dwAddress;
  else m_liveByAddress.erase(pConnection->m_dwPeer);
}

void CServerThread::WritePerAddressTurnedAway(DWORD dwCount, DWORD dwLimit) {
  const DWORD a = m_dwLastCrowdedAddress;
  GetMainLog().Write(u"Warn ..: Connection limit of %u per address reached (last by %u.%u.%u.%u): %u new connection(s) "
                     u"closed at once",
                     dwLimit, a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF, dwCount);
}

void CServerThread::WriteRefusedTurnedAway(DWORD dwCount) {
  GetMainLog().Write(u"Warn ..: %u connection(s) of clients that are not allowed closed at once: %u of them are "
                     u"being refused already",
                     dwCount, kMaxRefusedConnections);
}

void CServerThread::WriteTurnedAway(DWORD dwCount, DWORD dwLimit) {
  GetMainLog().Write(u"Warn ..: Connection limit of %u reached: %u new connection(s) closed at once", dwLimit, dwCount);
}

void CServerThread::WriteDueReports() {
  const std::uint64_t nNow = GetTickCount64();
  DWORD dwCount = 0;
  if (m_turnedAway.Due(nNow, &dwCount)) WriteTurnedAway(dwCount, MaxConnections());
  if (m_perAddressTurnedAway.Due(nNow, &dwCount)) WritePerAddressTurnedAway(dwCount, m_dwCachedPerAddress);
  if (m_refusedTurnedAway.Due(nNow, &dwCount)) WriteRefusedTurnedAway(dwCount);
  if (m_acceptFailures.Due(nNow, &dwCount)) WriteAcceptFailures(dwCount);
  if (m_threadFailures.Due(nNow, &dwCount)) WriteThreadFailures(dwCount);
}

bool CServerThread::IsTransientStartFailure(int nError) {
  switch (nError) {
    case CConnection::kThreadStartFailed:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAEINTR:
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
    // Network errors already pending on the new connection, which Linux
    // reports from accept itself.
    case WSAENETDOWN:
    case WSAENETUNREACH:
    case WSAEHOSTDOWN:
    case WSAEHOSTUNREACH:
    case WSAETIMEDOUT:
      return true;
    default:
      return false;
  }
}

void CServerThread::ReportStartFailure(int nError) {
  // Such failures come in runs (every wait ends at once while a client waits
  // that cannot be accepted): the first is written, then at most one report
  // a minute with the number of failures it covers.
  DWORD dwCount = 0;
  if (nError == CConnection::kThreadStartFailed) {
    if (m_threadFailures.Occurred(GetTickCount64(), &dwCount)) WriteThreadFailures(dwCount);
  } else {
    m_nLastAcceptError = nError;
    if (m_acceptFailures.Occurred(GetTickCount64(), &dwCount)) WriteAcceptFailures(dwCount);
  }
  // Resources may take a moment to come back; the waiting client is tried
  // again then, without spinning.
  if (nError != WSAECONNABORTED && nError != WSAECONNRESET && nError != WSAEINTR) Sleep(kStartFailurePauseMs);
}

void CServerThread::WriteAcceptFailures(DWORD dwCount) {
  CLogFile& log = GetMainLog();
  if (dwCount > 1) log.Write(u"Error .: Accepting a connection failed %u times since the last report", dwCount);
  WSASetLastError(m_nLastAcceptError);
  log.WriteSocketError(u"Error accepting connection.");
}

void CServerThread::WriteThreadFailures(DWORD dwCount) {
  if (dwCount > 1) {
    GetMainLog().Write(u"Error .: Connection thread could not be started; %u connections closed since the last report",
                       dwCount);
  } else {
    GetMainLog().Write(u"Error .: Connection thread could not be started; connection closed");
  }
}

void CServerThread::RunDatabaseInitialisation() {
  ::RunDatabaseInitialisation(GetMainLog(), GetAppPaths().GetModuleDirectory());
}

void CServerThread::RunRetryPass() {
  // The pass runs on the retry thread, so that the listener goes on
  // accepting while agents are tried; a pass still running goes on.
  if (m_pRetryWorker) m_pRetryWorker->Wake();
}

void CServerThread::OpenRetryList() {
  CRetryList& list = GetRetryList();
  CString strProblem;
  if (GetProductRegistryKey().GetBool(kRetryInMemoryValue, 0)) {
    // What a file still holds comes into memory, and the file goes: it would
    // otherwise come back, long out of date, once the value is cleared.
    GetMainLog().Write(u"Retry list: kept in memory only (\"%s\" is 1 in the product key)", kRetryInMemoryValue);
    std::unique_ptr<CRetryStore> pStore = MakeRetryStore(&strProblem, false, true);
    if (pStore) list.SetStore(std::move(pStore), FALSE);
  } else {
    std::unique_ptr<CRetryStore> pStore = MakeRetryStore(&strProblem);
    if (!pStore) GetMainLog().Write(u"Error .: Retry list: %s; the list is kept in memory only", strProblem);
    list.SetStore(std::move(pStore));
  }
}

void CServerThread::StartRetryWorker() {
  CRetryList& list = GetRetryList();
  auto pWorker = std::make_unique<CRetryWorker>(list, MakeRetryDeliverer());
  if (pWorker->Start()) {
    m_pRetryWorker = std::move(pWorker);
    CRetryWorker* pRetry = m_pRetryWorker.get();
    list.SetWaker([pRetry] { pRetry->Wake(); });
  } else {
    GetMainLog().Write(u"Error .: Retry thread could not be started; failed deliveries stay queued");
  }
  m_bStopResuming = false;
  std::vector<CAcceptedRequest> pending = list.TakePendingRequests();
  if (pending.empty()) {
    m_bResumed.store(true);
    return;
  }
  list.HoldPasses(true);
  try {
    // The stack of a connection's thread: the forwarding is the same.
    m_resumer =
        CThread(kResumerStackBytes, [this, requests = std::move(pending)] { ResumeAcceptedRequests(requests); });
  } catch (const std::system_error&) {
    list.HoldPasses(false);
    m_bResumed.store(true);
    GetMainLog().Write(u"Error .: The accepted requests kept from before the start could not be forwarded now; "
                       u"they stay kept for the next start");
  }
}

void CServerThread::ResumeAcceptedRequests(const std::vector<CAcceptedRequest>& requests) {
  for (const CAcceptedRequest& request : requests) {
    if (m_bStopResuming.load()) break;
    CLogFile log;
    log.MakePrivate(static_cast<int>(NextConnectionNumber()) - 100);
    log.SetTraceLevel(GetMainLog().GetTraceLevel());
    log.AddMasks(MakePasswordMasks(request.strPassword));
    log.Write(u"Time ..: %s", CTime::GetCurrentTime().Format(u"%d-%B-%Y %H:%M:%S"));
    log.Write(u"Info ..: Forwarding again the change accepted at %s: From %s on %s (its deliveries were not known "
              u"when the controller stopped)",
              CTime(static_cast<std::time_t>(request.tAccepted)).Format(u"%d-%B-%Y %H:%M:%S"), request.strUserName,
              request.strSystem);
    ::ForwardPassword(log, request.strSystem, request.strUserName, request.strPassword, request.strTimestamp,
                      request.strHostName, request.strHostUser, request.strHostType, FALSE, request.nSequence);
    log.PassBlockTo(GetMainLog());
  }
  GetRetryList().HoldPasses(false);
  if (m_pRetryWorker) m_pRetryWorker->Wake();
  m_bResumed.store(true);
}

void CServerThread::DeleteFinished() {
  std::list<CConnection*> finished;
  {
    CSingleLock lock(&m_lock, true);
    finished.swap(m_finishedList);
  }
  // Deleted outside the lock: deleting joins the (ended) thread, which took
  // the lock last when it moved itself to the finished list.
  for (CConnection* p : finished) delete p;
}

void CServerThread::ReleaseMemoryAfterBurst() {
  // Once most of a burst of connections has ended, the memory their threads
  // used goes back to the system; the heap would otherwise keep the burst's
  // size for the rest of the process. Ordinary traffic never reaches the
  // threshold, so this costs nothing in the common case. The threads that
  // served the burst wait a moment for further connections before they end
  // (platform/Thread.h), and what they still hold is given back by a second
  // release once they have.
  const std::uint64_t nNow = GetTickCount64();
  if (m_nReleasedAt != 0 && nNow - m_nReleasedAt > CThread::kLingerMilliseconds) {
    ReleaseFreeMemory();
    m_nReleasedAt = 0;
  }
  if (m_nPeakLive < kBurstConnections) return;
  const int nLive = LiveThreadCount();
  if (nLive > m_nPeakLive / 4) return;
  ReleaseFreeMemory();
  m_nPeakLive = nLive;
  m_nReleasedAt = nNow == 0 ? 1 : nNow;
}

void CServerThread::AddLive(CConnection* pConnection) {
  CSingleLock lock(&m_lock, true);
  m_liveList.push_back(pConnection);
  CountLive(pConnection, true);
}

void CServerThread::RemoveLive(CConnection* pConnection) {
  CSingleLock lock(&m_lock, true);
  const size_t nBefore = m_liveList.size();
  m_liveList.remove(pConnection);
  if (m_liveList.size() != nBefore) CountLive(pConnection, false);
}

void CServerThread::MoveToFinished(CConnection* pConnection) {
  CSingleLock lock(&m_lock, true);
  for (auto it = m_liveList.begin(); it != m_liveList.end(); ++it) {
    if (*it == pConnection) {
      m_liveList.erase(it);
      CountLive(pConnection, false);
      m_finishedList.push_back(pConnection);
      return;
    }
  }
}
