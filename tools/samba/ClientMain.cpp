// credflow-client: the sender of a Samba domain controller. It forwards the
// changes that credflow-samba-sync queued to the controllers (0x08), oldest
// first, with the client library's failover; a change leaves the queue only
// once a controller has answered it. While no controller answers it tries
// again, waiting longer each time (1 s doubling up to a minute), and keeps
// the order: a newer password never overtakes an older one.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/Console.h"
#include "platform/Module.h"
#include "platform/ServiceManager.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "tools/samba/ChangeQueue.h"
#include "tools/samba/ClientProgram.h"

namespace {

constexpr const char* kProgram = "credflow-client";
constexpr const char16_t* kServiceName = u"KOR CredFlow Client";
// How often an idle daemon looks at the queue.
constexpr DWORD kIdleLookMs = 250;
constexpr DWORD kFirstRetryMs = 1000;
constexpr DWORD kLastRetryMs = 60000;
constexpr DWORD kQueueWaitMs = 10000;

const char* const kHelp =
    "credflow-client: forwards the password changes of a Samba domain controller\n"
    "to the KOR CredFlow controllers.\n"
    "\n"
    "Usage:\n"
    "  credflow-client [--config FILE] [--foreground]\n"
    "  credflow-client --help\n"
    "\n"
    "It sends the changes that credflow-samba-sync queued, oldest first, to the\n"
    "controllers of the configuration (/etc/opt/kor-credflow/credflow-client.cfg,\n"
    "or FILE), trying them in order, and removes each change from the queue once\n"
    "a controller has answered it. --foreground runs it on the console (the log\n"
    "lines on standard error as well). Under systemd it reports its state and\n"
    "stops on SIGTERM; in the foreground Ctrl+C stops it. See credflow-client(8).\n";

std::mutex g_lock;
std::condition_variable g_wake;
std::atomic<bool> g_bStop{false};
SERVICE_STATUS_HANDLE g_hStatus = nullptr;

void RequestStop() {
  g_bStop.store(true);
  std::lock_guard<std::mutex> guard(g_lock);
  g_wake.notify_all();
}

// Waits the time, or less when a stop is asked for; false when it was.
bool Pause(DWORD dwMs) {
  std::unique_lock<std::mutex> guard(g_lock);
  g_wake.wait_for(guard, std::chrono::milliseconds(dwMs), [] { return g_bStop.load(); });
  return !g_bStop.load();
}

BOOL ConsoleHandler(DWORD /*dwCtrlType*/) {
  RequestStop();
  return TRUE;
}

class CSender {
 public:
  CSender(const CClientConfig& config, std::vector<CControllerAddress> controllers)
      : m_client(std::move(controllers), GetTransport(config)), m_queue(config.m_strQueue) {}

  void Run() {
    DWORD dwRetryMs = kFirstRetryMs;
    while (!g_bStop.load()) {
      // One session: the queue is held while it is drained, and let go for
      // the hook between drains.
      CString strReport, strError;
      if (!m_queue.Open(kQueueWaitMs, strReport, strError)) {
        LogOnce(strError);
        if (!Pause(kFirstRetryMs)) break;
        continue;
      }
      m_strLastError.Empty();
      if (!strReport.IsEmpty()) ClientLog(u"Warn ..: " + strReport);
      if (m_queue.Queue().GetCount() == 0) {
        m_queue.Close();
        if (!Pause(kIdleLookMs)) break;
        continue;
      }
      m_bUnanswered = false;
      m_queue.Queue().Drain(
          m_client,
          [this](std::uint64_t nId, const CNotifyRequest& request, NotifyOutcome outcome, const CString& strText) {
            Report(nId, request, outcome, strText);
          },
          strError);
      m_queue.Close();
      if (!strError.IsEmpty()) {
        // A removal not recorded: the change stays, and is sent again.
        LogOnce(strError);
        if (!Pause(kFirstRetryMs)) break;
        continue;
      }
      if (!m_bUnanswered) {
        if (m_bDown) ClientLog(u"Info ..: a controller answers again");
        m_bDown = false;
        dwRetryMs = kFirstRetryMs;
        continue;
      }
      m_bDown = true;
      if (!Pause(dwRetryMs)) break;
      dwRetryMs = std::min(dwRetryMs * 2, kLastRetryMs);
    }
  }

 private:
  void Report(std::uint64_t nId, const CNotifyRequest& request, NotifyOutcome outcome, const CString& strText) {
    const CString strWho = FormatText(u"%s\\%s (change %u)", request.strSystem, request.strUserName, unsigned(nId));
    const CString strController = m_client.GetControllers()[m_client.GetPreferred()].Text();
    switch (outcome) {
      case NotifyOutcome::kAccepted:
        ClientLog(FormatText(u"Ok ....: %s: forwarded through %s", strWho, strController));
        break;
      case NotifyOutcome::kRejected:
        // The controller has decided; asking again would get the same.
        ClientLog(FormatText(u"Error .: %s: refused by %s: %s; it is dropped", strWho, strController, strText));
        break;
      case NotifyOutcome::kNoReply:
        m_bUnanswered = true;
        if (!m_bDown) {
          ClientLog(FormatText(u"Warn ..: %s: no controller answered (%s); it stays queued and is sent again", strWho,
                               strText));
        }
        break;
    }
  }

  void LogOnce(const CString& strError) {
    if (strError == m_strLastError) return;
    m_strLastError = strError;
    ClientLog(u"Error .: " + strError);
  }

  CControllerClient m_client;
  CChangeQueue m_queue;
  CString m_strLastError;
  bool m_bDown = false;
  bool m_bUnanswered = false;
};

CSender* g_pSender = nullptr;

void ServiceHandler(DWORD dwControl) {
  if (dwControl == SERVICE_CONTROL_STOP || dwControl == SERVICE_CONTROL_SHUTDOWN) {
    ReportServiceState(g_hStatus, SERVICE_STOP_PENDING);
    RequestStop();
  }
}

void ServiceMain(DWORD /*dwArgc*/, char16_t** /*lpszArgv*/) {
  g_hStatus = RegisterServiceCtrlHandlerW(kServiceName, &ServiceHandler);
  ReportServiceState(g_hStatus, SERVICE_RUNNING);
  g_pSender->Run();
  ClientLog(u"Info ..: credflow-client stopped");
  ReportServiceState(g_hStatus, SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  UseUtf8Console();
  CString strConfig;
  bool bForeground = false;
  if (const int nExit = ReadClientArguments(kProgram, kHelp, argc, argv, strConfig, &bForeground); nExit >= 0)
    return nExit;
  CClientConfig config;
  if (!LoadClientConfig(kProgram, strConfig, config)) return 1;
  CString strError;
  if (!OpenClientLog(kProgram, config, bForeground || config.m_strLogFile.IsEmpty(), strError)) {
    std::fprintf(stderr, "%s: the log file is not used: %s\n", kProgram, ToUtf8(strError).c_str());
    // Its lines then go to standard error (the journal, under systemd).
    OpenClientLog(kProgram, CClientConfig(), true, strError);
    strError.Empty();
  }
  std::vector<CControllerAddress> controllers;
  if (config.m_strQueue.IsEmpty()) strError = u"the configuration names no queue";
  if (strError.IsEmpty() && !GetControllers(config, controllers, strError)) {
  }
  if (strError.IsEmpty()) RunAsQueueOwner(config, strError);
  if (!strError.IsEmpty()) {
    ClientLog(u"Error .: " + strError + u"; credflow-client does not start");
    if (!bForeground && !config.m_strLogFile.IsEmpty())
      std::fprintf(stderr, "%s: %s\n", kProgram, ToUtf8(strError).c_str());
    return 1;
  }
  CSender sender(config, controllers);
  g_pSender = &sender;
  CString strList;
  for (const CControllerAddress& c : controllers) strList += (strList.IsEmpty() ? u"" : u", ") + c.Text();
  ClientLog(FormatText(u"Info ..: credflow-client started: queue %s, controllers %s, %s", config.m_strQueue, strList,
                       config.UsesTls() ? u"TLS with a client certificate" : u"plain packets"));
  if (!bForeground) {
    const SERVICE_TABLE_ENTRYW table[] = {{const_cast<char16_t*>(kServiceName), &ServiceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) return 0;
    // Not started by systemd: it runs in the foreground.
  }
  SetConsoleCtrlHandler(&ConsoleHandler, TRUE);
  sender.Run();
  ClientLog(u"Info ..: credflow-client stopped");
  return 0;
}
