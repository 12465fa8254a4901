#include "filter/ControllerRequest.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "client/ControllerClient.h"
#include "client/NotifyRequest.h"
#include "platform/CString.h"
#include "platform/SystemInfo.h"
#include "platform/Time.h"

namespace {

// The controller that answered last, for the whole process: the filter's
// checks and the service's forwards each start with it.
std::atomic<std::size_t> g_nPreferred{0};

// What is left of the time given is shared between the connect and the
// exchange so that the two together stay within it: a connect is quick
// when the controller is up, and the exchange (the controller's own check
// included) gets the rest.
constexpr DWORD kConnectShare = 8;

}  // namespace

RequestOutcome SendToControllers(const CFilterSettings& settings, const CClientRequest& request, DWORD dwTotalMs,
                                 CString& strText, CString& strController) {
  strText.Empty();
  strController.Empty();
  const CClientConfig& config = settings.config;
  std::vector<CControllerAddress> controllers;
  for (const CString& s : config.m_astrControllers) {
    std::vector<CControllerAddress> one;
    CString strError;
    if (ParseControllerList(s, kDefaultControllerPort, one, strError)) controllers.push_back(one.front());
  }
  if (controllers.empty()) {
    strText = u"no controller is configured";
    return RequestOutcome::kUnanswered;
  }

  CNotifyRequest notify;
  notify.strUserName = request.strUserName;
  notify.strSystem = request.strSystem;
  notify.strPassword = request.strPassword;
  notify.strTimestamp = request.strTimestamp;
  notify.strHostName = GetLocalHostName();
  notify.strHostType = GetSystemTypeName();
  notify.strHostUser = GetProcessUserName();
  notify.bChange = request.bChange;
  notify.dwFlags = request.dwFlags;
  BYTE packet[PACKET_SIZE];
  CString strError;
  const BOOL bBuilt = BuildRequestPacket(notify, packet, strError);
  notify.strPassword.Wipe();
  if (!bBuilt) {
    SecureZero(packet, sizeof packet);
    // A value the packet cannot carry: no controller could answer it.
    strText = strError;
    return RequestOutcome::kUnanswered;
  }

  CClientTransport transport;
  transport.bTls = config.UsesTls() ? TRUE : FALSE;
  transport.tls.strCertificate = config.m_strTlsCert;
  transport.tls.strKey = config.m_strTlsKey;
  transport.tls.strTrustedCA = config.m_strTlsCA;
  const DWORD dwLimitMs = config.m_dwTimeoutSeconds * 1000;
  const std::uint64_t nDeadline = GetTickCount64() + dwTotalMs;
  const std::size_t nCount = controllers.size();
  const std::size_t nFirst = g_nPreferred.load(std::memory_order_relaxed) % nCount;
  RequestOutcome outcome = RequestOutcome::kUnanswered;
  for (std::size_t k = 0; k < nCount; ++k) {
    const std::uint64_t nNow = GetTickCount64();
    if (nNow + 50 >= nDeadline) {
      strText += FormatText(u"%s%u ms were up before %s was tried", strText.IsEmpty() ? u"" : u"; ", dwTotalMs,
                            controllers[(nFirst + k) % nCount].Text());
      break;
    }
    const DWORD dwLeft = static_cast<DWORD>(nDeadline - nNow);
    const std::size_t i = (nFirst + k) % nCount;
    transport.dwConnectMs = std::min(dwLimitMs, dwLeft / kConnectShare);
    transport.dwExchangeMs = std::min(dwLimitMs, dwLeft - transport.dwConnectMs);
    CNotifyReply reply;
    CString strFailure;
    const NotifyOutcome result = ExchangeWithController(controllers[i], transport, packet, reply, strFailure);
    if (result != NotifyOutcome::kNoReply) {
      g_nPreferred.store(i, std::memory_order_relaxed);
      strController = controllers[i].Text();
      strText = reply.strText;
      outcome = result == NotifyOutcome::kAccepted ? RequestOutcome::kAccepted : RequestOutcome::kRejected;
      break;
    }
    strText += (strText.IsEmpty() ? CString() : CString(u"; ")) + controllers[i].Text() + u": " + strFailure;
  }
  SecureZero(packet, sizeof packet);
  return outcome;
}
