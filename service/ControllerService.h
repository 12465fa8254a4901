// CControllerService: the controller as a service. Run starts the server,
// reports the service running, waits for a stop request and shuts the
// server down, reporting each state on the way.
#pragma once

#include <memory>

#include "listener/ServerThread.h"
#include "service/ServiceWrapper.h"
#include "service/StatusFile.h"

class CControllerService : public CServiceWrapper {
 public:
  // The names of the entry: service name, display name, description line
  // and notice line.
  CControllerService(const CString& strServiceName, const CString& strDisplayName, const CString& strDescription,
                     const CString& strNotice);

  // Runs on the service thread, or on the main thread in console mode;
  // returns once the service has stopped.
  void Run() override;
  // The sandbox of the package's unit, and the controller's folder, which
  // holds its start-up options, registry, retry file and log unless the
  // environment and the settings put them elsewhere.
  CServiceUnitExtras GetUnitExtras() const override;

  // Connection threads still running: stopping waits up to this many
  // one-second passes for them to end.
  static constexpr DWORD kMaxStopWaits = 10;
  // After that wait, the connections still running are ended and get this
  // long to finish before the process ends without them.
  static constexpr DWORD kEndWaitMs = 2000;

 private:
  // Starts the server; TRUE when it listens and its thread runs.
  BOOL StartServer();
  // Closes the listening socket, which ends the server thread's loop.
  void CloseServer();
  // Ends the script runs and the client connections still in progress.
  void EndConnections();
  // The number of connection threads still running.
  DWORD LiveThreadCount() const;
  // Waits for the server thread to end and releases the server.
  void DestroyServer();

  // Created by StartServer, destroyed by DestroyServer (on the Run thread).
  std::unique_ptr<CServerThread> m_pServer;
  // The status and metrics files, while the server runs.
  CStatusWriter m_status;
};
