#include "service/ControllerService.h"

#include "log/LogFile.h"
#include "platform/Process.h"
#include "platform/Time.h"
#include "service/ConfigFile.h"
#include "service/Startup.h"
#include "ProductVersion.h"
#include "UnitSandbox.h"

CControllerService::CControllerService(const CString& strServiceName, const CString& strDisplayName,
                                       const CString& strDescription, const CString& strNotice)
    : CServiceWrapper(strServiceName, strDisplayName, strDescription, strNotice) {}

CServiceUnitExtras CControllerService::GetUnitExtras() const {
  CServiceUnitExtras extras;
  for (const char16_t* const* p = kControllerUnitSandbox; *p; ++p) extras.astrServiceLines.push_back(*p);
  const CString& strExecutable = GetExecutablePath();
  const int nSlash = strExecutable.ReverseFind(u'/');
  if (nSlash > 0) extras.astrWritablePaths.push_back(strExecutable.Left(nSlash));
  return extras;
}

void CControllerService::Run() {
  SetStatus(SERVICE_START_PENDING, 300000, 0);
  // A stop request that came before (Ctrl+C while starting) stands: the run
  // state moves on only from the state before it, never over a stop.
  LONG nConstructed = kRunStateConstructed;
  m_nRunState.compare_exchange_strong(nConstructed, kRunStateStarting);

  const BOOL bStarted = StartServer();
  if (bStarted) {
    LONG nStarting = kRunStateStarting;
    m_nRunState.compare_exchange_strong(nStarting, kRunStateRunning);
    SetStatus(SERVICE_RUNNING, 0, 0);
    GetMainLog().Write(u"Start .: %s: %s %s (pid %u) listening on %s", LogTimeNow(), kApplicationName,
                       kProductVersion, GetCurrentProcessId(), m_pServer->GetListenAddressText());
    CStatusFacts facts;
    facts.strVersion = kProductVersion;
    facts.dwPid = GetCurrentProcessId();
    facts.tStarted = static_cast<std::int64_t>(CTime::GetCurrentTime().GetTime());
    facts.strAddress = u"0.0.0.0";
    facts.nPort = m_pServer->GetBoundPort();
    // Only a controller that holds its port writes the status: a second
    // instance that cannot bind leaves the running one's status alone.
    m_status.Start(facts);
    while (m_nRunState != kRunStateStopping) m_hStopEvent.Wait(INFINITE);
    m_status.SetState(u"stopping");
  } else {
    const CString strCause = m_pServer ? m_pServer->GetStartFailure() : CString();
    SetStartFailure(strCause.IsEmpty() ? CString(u"the server did not start") : strCause);
    GetMainLog().Write(u"Error .: %s: %s %s did not start: %s", LogTimeNow(), kApplicationName, kProductVersion,
                       GetStartFailure());
  }

  SetStatus(SERVICE_STOP_PENDING, 60000, 0);
  CloseServer();

  for (DWORD nPass = 0; nPass < kMaxStopWaits; ++nPass) {
    const DWORD nLive = LiveThreadCount();
    if (nLive == 0) break;
    GetMainLog().Trace(9, u"Sleep loop %u, threads = %u", nPass, nLive);
    Sleep(1000);
  }
  GetMainLog().Trace(9, u"Sleep over, threads = %u", LiveThreadCount());
  // Connections still at work after the wait (a hung validation script, a
  // client that sends nothing) are ended: their script runs are killed and
  // their sockets shut down, and they get a moment to write their blocks.
  DWORD nLeft = LiveThreadCount();
  if (nLeft != 0) {
    GetMainLog().Write(u"Warn ..: %u connection(s) still at work after %u seconds; their script runs are ended", nLeft,
                       kMaxStopWaits);
    EndConnections();
    for (DWORD nWait = 0; nWait < kEndWaitMs / 100 && LiveThreadCount() != 0; ++nWait) Sleep(100);
    nLeft = LiveThreadCount();
  }

  if (bStarted) {
    const CString strReason = GetStopReason();
    GetMainLog().Write(u"Stop ..: %s: %s %s stopped: %s", LogTimeNow(), kApplicationName, kProductVersion,
                       strReason.IsEmpty() ? CString(u"stop requested") : strReason);
  }
  if (bStarted) m_status.Stop(u"stopped");
  SetStatus(SERVICE_STOPPED, 0, bStarted ? 0 : 1);
  if (nLeft != 0) {
    // The server cannot be destroyed under threads that still use it; the
    // process ends without them, as a Windows service process does.
    GetMainLog().Write(u"Warn ..: %u connection(s) did not end; the process ends without them", nLeft);
    ExitProcess(0);
  }
  DestroyServer();
}

BOOL CControllerService::StartServer() {
  m_pServer = std::make_unique<CServerThread>(static_cast<UINT>(GetConfigFile().m_nPort));
  return m_pServer->StartServer();
}

void CControllerService::CloseServer() {
  if (m_pServer) m_pServer->CloseListenSocket();
}

void CControllerService::EndConnections() {
  if (m_pServer) m_pServer->EndConnections();
}

DWORD CControllerService::LiveThreadCount() const {
  return m_pServer ? static_cast<DWORD>(m_pServer->LiveThreadCount()) : 0;
}

void CControllerService::DestroyServer() { m_pServer.reset(); }
