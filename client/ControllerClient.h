// Sending a request to the controllers, as every password-filter client of
// the product does: one request and one reply per connection, plain or over
// TLS, to a list of controllers tried in order.
//
// Time limits: each controller gets ConnectMs to accept the connection and
// then ExchangeMs for the whole of the rest (the TLS handshake, the request,
// the reply), however the controller cuts its bytes into pieces. A
// controller that does not answer within them counts as down, and the next
// is tried.
//
// Failover: the controllers are tried in the list's order, starting with
// the one that answered last (the first at the start), each at most once per
// request. Any valid reply ends the request, a rejection too: the controller
// has decided, and another one would be asked to overrule it.
//
// Resumption: over TLS, a CControllerClient keeps the last session of each
// controller in memory (never on disk) and offers it at the next connection
// to that controller, which spares both ends most of a handshake. One
// connection at a time takes it; others at the same time make full
// handshakes.
//
// Thread safety: a CControllerClient may be used by several threads at once;
// the remembered controller is shared atomically, the kept sessions under
// their locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "client/NotifyRequest.h"
#include "platform/CString.h"
#include "platform/Tls.h"
#include "platform/Types.h"

// The controller's port unless the list says otherwise.
constexpr WORD kDefaultControllerPort = 7260;

// One controller: a host (dotted IPv4 address or DNS name) and its port.
struct CControllerAddress {
  CString strHost;
  WORD wPort = kDefaultControllerPort;
  // "host:port" as shown in messages.
  CString Text() const;
};

// Parses a list of controllers: "host" or "host:port" entries separated by
// blanks, tabs or commas ("dc1.corp:7260, 10.0.0.5"). FALSE with the reason
// in strError for an empty list or an entry that is not a host with an
// optional port of 1 to 65535.
BOOL ParseControllerList(const CString& strList, WORD wDefaultPort, std::vector<CControllerAddress>& controllers,
                         CString& strError);

// How to reach the controllers.
struct CClientTransport {
  // FALSE: plain packets, as the product's older clients send them.
  BOOL bTls = FALSE;
  // With TLS: the site CA that signed the controllers' certificates
  // (required), and this client's certificate and key (Windows: the
  // certificate's thumbprint in the machine store, no key). A controller
  // whose certificate does not chain to the CA, or does not name the host as
  // the list gives it, counts as down.
  CTlsSettings tls;
  DWORD dwConnectMs = 5000;
  DWORD dwExchangeMs = 30000;
  // Local address to connect from (dotted IPv4), or empty.
  CString strSourceAddress;
};

enum class NotifyOutcome {
  kAccepted,  // a controller accepted the request
  kRejected,  // a controller rejected it (CNotifyReply::strText says why)
  kNoReply,   // no controller gave a valid reply
};

// One exchange with one controller: connect, TLS when asked for, send the
// packet, receive and read the reply, all within the transport's limits.
// kNoReply with the reason in strError ("connect: 10061 ...", "TLS: ...",
// "no reply within 30 seconds"). With pResumption, a TLS session kept
// there for this controller is offered, and this one kept.
NotifyOutcome ExchangeWithController(const CControllerAddress& controller, const CClientTransport& transport,
                                     const BYTE* packet, CNotifyReply& reply, CString& strError,
                                     CTlsResumption* pResumption = nullptr);

class CControllerClient {
 public:
  CControllerClient(std::vector<CControllerAddress> controllers, CClientTransport transport);

  // Sends the packet (PACKET_SIZE bytes, built by BuildRequestPacket) to the
  // controllers as described above. The reply of the controller that gave
  // one, and its index in *pnAnswered (when given); astrFailures gets one
  // line per controller that did not answer ("10.0.0.5:7260: ...").
  NotifyOutcome Send(const BYTE* packet, CNotifyReply& reply, CStringArray& astrFailures,
                     std::size_t* pnAnswered = nullptr);

  // The controller the next request starts with.
  std::size_t GetPreferred() const { return m_nPreferred.load(std::memory_order_relaxed); }
  const std::vector<CControllerAddress>& GetControllers() const { return m_controllers; }
  const CClientTransport& GetTransport() const { return m_transport; }

 private:
  std::vector<CControllerAddress> m_controllers;
  CClientTransport m_transport;
  std::atomic<std::size_t> m_nPreferred{0};
  // The session kept for each controller, in the list's order.
  std::vector<std::unique_ptr<CTlsResumption>> m_sessions;
};
