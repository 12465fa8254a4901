#include "client/ControllerClient.h"

#include <cstring>
#include <memory>
#include <utility>

#include "platform/Resolve.h"
#include "platform/SocketWait.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace {

// "host" or "host:port"; FALSE for anything else.
BOOL ParseEntry(const CString& strEntry, WORD wDefaultPort, CControllerAddress& controller) {
  const int nColon = strEntry.Find(u':');
  controller.strHost = nColon < 0 ? strEntry : strEntry.Left(nColon);
  controller.wPort = wDefaultPort;
  if (controller.strHost.IsEmpty()) return FALSE;
  for (int i = 0; i < controller.strHost.GetLength(); ++i) {
    const char16_t ch = controller.strHost[i];
    const bool bHostChar = (ch >= u'a' && ch <= u'z') || (ch >= u'A' && ch <= u'Z') || (ch >= u'0' && ch <= u'9') ||
                           ch == u'.' || ch == u'-' || ch == u'_';
    if (!bHostChar) return FALSE;
  }
  if (nColon < 0) return TRUE;
  const CString strPort = strEntry.Mid(nColon + 1);
  if (strPort.IsEmpty() || strPort.GetLength() > 5) return FALSE;
  DWORD dwPort = 0;
  for (int i = 0; i < strPort.GetLength(); ++i) {
    if (strPort[i] < u'0' || strPort[i] > u'9') return FALSE;
    dwPort = dwPort * 10 + static_cast<DWORD>(strPort[i] - u'0');
  }
  if (dwPort == 0 || dwPort > 65535) return FALSE;
  controller.wPort = static_cast<WORD>(dwPort);
  return TRUE;
}

CString SocketFailure(const char16_t* pszStep) {
  const int nCode = WSAGetLastError();
  CString strText;
  GetSocketErrorText(nCode, strText);
  strText.TrimRight();
  return FormatText(u"%s: %d %s", pszStep, nCode, strText);
}

// Sends the packet and receives the reply, plain or through the session.
NotifyOutcome Exchange(const SOCKET& s, CTlsSession* pSession, const BYTE* packet, std::uint64_t nDeadline,
                       DWORD dwExchangeMs, CNotifyReply& reply, CString& strError) {
  BYTE received[PACKET_SIZE] = {};
  int nGot;
  if (pSession) {
    if (!pSession->SendAll(packet, PACKET_SIZE, nDeadline, strError)) return NotifyOutcome::kNoReply;
    nGot = pSession->ReceiveAll(received, PACKET_SIZE, nDeadline, strError);
    if (nGot == SOCKET_ERROR) return NotifyOutcome::kNoReply;
    pSession->Close(nDeadline);
  } else {
    if (SendAllBy(s, packet, PACKET_SIZE, nDeadline) != 0) {
      strError = SocketFailure(u"send");
      return NotifyOutcome::kNoReply;
    }
    nGot = ReceiveAllBy(s, received, PACKET_SIZE, nDeadline);
    if (nGot == SOCKET_ERROR) {
      strError = WSAGetLastError() == WSAETIMEDOUT ? FormatText(u"no reply within %u ms", dwExchangeMs)
                                                   : SocketFailure(u"receive");
      return NotifyOutcome::kNoReply;
    }
  }
  if (nGot < static_cast<int>(PACKET_SIZE)) {
    strError.Format(u"the controller closed the connection after %d of %u bytes", nGot, PACKET_SIZE);
    return NotifyOutcome::kNoReply;
  }
  if (!ReadReplyPacket(received, reply, strError)) return NotifyOutcome::kNoReply;
  return reply.bAccepted ? NotifyOutcome::kAccepted : NotifyOutcome::kRejected;
}

}  // namespace

CString CControllerAddress::Text() const { return FormatText(u"%s:%u", strHost, static_cast<DWORD>(wPort)); }

BOOL ParseControllerList(const CString& strList, WORD wDefaultPort, std::vector<CControllerAddress>& controllers,
                         CString& strError) {
  controllers.clear();
  int nPos = 0;
  for (;;) {
    const CString strEntry = strList.Tokenize(u" \t,\r\n", nPos);
    if (nPos < 0) break;
    if (strEntry.IsEmpty()) continue;
    CControllerAddress controller;
    if (!ParseEntry(strEntry, wDefaultPort, controller)) {
      strError.Format(u"'%s' is not a host or host:port", strEntry);
      return FALSE;
    }
    controllers.push_back(std::move(controller));
  }
  if (controllers.empty()) {
    strError = u"no controller is listed";
    return FALSE;
  }
  return TRUE;
}

NotifyOutcome ExchangeWithController(const CControllerAddress& controller, const CClientTransport& transport,
                                     const BYTE* packet, CNotifyReply& reply, CString& strError,
                                     CTlsResumption* pResumption) {
  std::uint32_t nAddress = 0;
  int nResolveError = 0;
  if (!ResolveIPv4(ToUtf8(controller.strHost).c_str(), nAddress, nResolveError)) {
    strError = SocketFailure(u"resolve");
    return NotifyOutcome::kNoReply;
  }
  // The client's own TLS configuration is checked before any connection:
  // a missing file is this host's fault, not the controller's.
  std::shared_ptr<CTlsContext> pContext;
  if (transport.bTls) {
    CString strTlsError;
    pContext = CTlsContext::ForClient(transport.tls, strTlsError);
    if (!pContext) {
      strError = u"TLS: " + strTlsError;
      return NotifyOutcome::kNoReply;
    }
  }
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    strError = SocketFailure(u"socket");
    return NotifyOutcome::kNoReply;
  }
  unsigned long nNonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nNonBlocking) != 0) {
    strError = SocketFailure(u"socket");
    return NotifyOutcome::kNoReply;
  }
  if (!transport.strSourceAddress.IsEmpty()) {
    SOCKADDR_IN local{};
    local.sin_family = AF_INET;
    local.sin_addr.S_un.S_addr = inet_addr(ToUtf8(transport.strSourceAddress).c_str());
    if (local.sin_addr.S_un.S_addr == INADDR_NONE) {
      strError.Format(u"'%s' is not an IPv4 address", transport.strSourceAddress);
      return NotifyOutcome::kNoReply;
    }
    if (bind(s, reinterpret_cast<const SOCKADDR*>(&local), sizeof local) != 0) {
      strError = SocketFailure(u"bind");
      return NotifyOutcome::kNoReply;
    }
  }
  SOCKADDR_IN peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.S_un.S_addr = nAddress;
  peer.sin_port = htons(controller.wPort);
  if (ConnectBy(s, peer, DeadlineIn(transport.dwConnectMs)) != 0) {
    strError = SocketFailure(u"connect");
    return NotifyOutcome::kNoReply;
  }
  const std::uint64_t nDeadline = DeadlineIn(transport.dwExchangeMs);
  std::unique_ptr<CTlsSession> pSession;
  if (pContext) {
    CString strTlsError;
    pSession = CTlsSession::Connect(pContext, s, controller.strHost, nDeadline, strTlsError, pResumption);
    if (!pSession) {
      strError = u"TLS: " + strTlsError;
      return NotifyOutcome::kNoReply;
    }
  }
  const NotifyOutcome outcome = Exchange(s, pSession.get(), packet, nDeadline, transport.dwExchangeMs, reply, strError);
  // The session ends before the socket it borrows.
  pSession.reset();
  return outcome;
}

CControllerClient::CControllerClient(std::vector<CControllerAddress> controllers, CClientTransport transport)
    : m_controllers(std::move(controllers)), m_transport(std::move(transport)) {
  for (std::size_t i = 0; i < m_controllers.size(); ++i) m_sessions.push_back(std::make_unique<CTlsResumption>());
}

NotifyOutcome CControllerClient::Send(const BYTE* packet, CNotifyReply& reply, CStringArray& astrFailures,
                                      std::size_t* pnAnswered) {
  const std::size_t nCount = m_controllers.size();
  const std::size_t nFirst = nCount == 0 ? 0 : GetPreferred() % nCount;
  for (std::size_t k = 0; k < nCount; ++k) {
    const std::size_t i = (nFirst + k) % nCount;
    CString strError;
    const NotifyOutcome outcome =
        ExchangeWithController(m_controllers[i], m_transport, packet, reply, strError, m_sessions[i].get());
    if (outcome != NotifyOutcome::kNoReply) {
      m_nPreferred.store(i, std::memory_order_relaxed);
      if (pnAnswered) *pnAnswered = i;
      return outcome;
    }
    astrFailures.push_back(m_controllers[i].Text() + u": " + strError);
  }
  return NotifyOutcome::kNoReply;
}
