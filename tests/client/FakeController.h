// A controller for the client library's tests: it answers every request
// it reads with an accepted "OK", and keeps the user names it answered, in
// order.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "listener/NotificationPacket.h"
#include "platform/SocketWait.h"
#include "platform/Text.h"

inline SOCKET ListenOnLoopback(WORD* pnPort) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  SOCKADDR_IN a{};
  a.sin_family = AF_INET;
  a.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
  int n = sizeof a;
  bind(s, reinterpret_cast<const SOCKADDR*>(&a), sizeof a);
  listen(s, 16);
  getsockname(s, reinterpret_cast<SOCKADDR*>(&a), &n);
  *pnPort = ntohs(a.sin_port);
  return s;
}

// A controller that answers every request it reads with an accepted "OK".
class CAnsweringController {
 public:
  CAnsweringController() : m_listen(ListenOnLoopback(&m_nPort)) {
    m_thread = std::thread([this] {
      for (;;) {
        SOCKET s = accept(m_listen, nullptr, nullptr);
        if (!s.IsValid()) return;
        BYTE request[PACKET_SIZE];
        unsigned long nOn = 1;
        ioctlsocket(s, FIONBIO, &nOn);
        if (ReceiveAllBy(s, request, sizeof request, DeadlineIn(5000)) != static_cast<int>(PACKET_SIZE)) continue;
        ++m_nRequests;
        CNotificationPacket parsed(request, TRUE);
        CNotificationPacket reply("OK", TRUE);
        // Recorded before the reply goes out: a client that has its reply
        // and ends finds its request here. A reply its client no longer
        // takes still counts as given.
        {
          std::lock_guard<std::mutex> guard(m_lock);
          m_answered.push_back(ToUtf8(parsed.GetUserName()));
        }
        SendAllBy(s, reply.GetBytes(), PACKET_SIZE, DeadlineIn(5000));
      }
    });
  }
  ~CAnsweringController() {
    closesocket(m_listen);
    m_thread.join();
  }
  WORD Port() const { return m_nPort; }
  int Requests() const { return m_nRequests.load(); }
  // The user name of every request answered, in order.
  std::vector<std::string> Answered() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_answered;
  }

 private:
  WORD m_nPort = 0;
  SOCKET m_listen;
  std::atomic<int> m_nRequests{0};
  std::mutex m_lock;
  std::vector<std::string> m_answered;
  std::thread m_thread;
};

