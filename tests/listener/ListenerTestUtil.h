// Helpers of the listener tests: request packets, a raw client on loopback
// and the reply it reads.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "listener/NotificationPacket.h"
#include "platform/Socket.h"

using PacketBytes = std::array<BYTE, PACKET_SIZE>;

inline PacketBytes MakeRequest(const std::string& body, DWORD dwFlags, DWORD dwSeconds = 1766000000,
                               DWORD dwMs = 123) {
  PacketBytes p{};
  CNotificationPacket::Build(p.data(), body.data(), body.size(), dwFlags, dwSeconds, dwMs);
  return p;
}

struct Reply {
  bool bReceived = false;  // 4132 bytes arrived
  bool bValid = false;     // magic words and checksum right
  DWORD dwFlags = 0;
  std::string strText;
  std::string strBody;  // the whole deciphered body
};

// A client on loopback, speaking from a source address of its choice.
class RawClient {
 public:
  // Creates the socket (Connect does it when not done before).
  bool Open() {
    m_socket = socket(AF_INET, SOCK_STREAM, 0);
    return m_socket.IsValid();
  }
  bool Connect(UINT nPort, const char* pszSource = nullptr) {
    if (!m_socket.IsValid() && !Open()) return false;
    const DWORD dwTimeout = 20000;
    setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof dwTimeout);
    if (pszSource) {
      SOCKADDR_IN local{};
      local.sin_family = AF_INET;
      local.sin_addr.S_un.S_addr = inet_addr(pszSource);
      if (bind(m_socket, reinterpret_cast<const SOCKADDR*>(&local), sizeof local) != 0) return false;
    }
    SOCKADDR_IN peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(static_cast<WORD>(nPort));
    return connect(m_socket, reinterpret_cast<const SOCKADDR*>(&peer), sizeof peer) == 0;
  }
  bool Send(const BYTE* p, size_t n) {
    while (n > 0) {
      int k = send(m_socket, reinterpret_cast<const char*>(p), static_cast<int>(n), 0);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  bool Send(const PacketBytes& packet) { return Send(packet.data(), packet.size()); }
  Reply Receive() {
    Reply r;
    PacketBytes buf{};
    size_t n = 0;
    while (n < buf.size()) {
      int k = recv(m_socket, reinterpret_cast<char*>(buf.data()) + n, static_cast<int>(buf.size() - n), 0);
      if (k <= 0) return r;
      n += static_cast<size_t>(k);
    }
    r.bReceived = true;
    bool bMagic = true;
    for (int i = 0; i < 4; ++i) bMagic = bMagic && GetPacketWord(buf.data(), 4 + 4 * i) == PACKET_MAGIC[i];
    CNotificationPacket packet(buf.data(), FALSE);
    r.bValid = bMagic && packet.m_bValid;
    r.dwFlags = packet.GetFlags();
    const char* pBody = reinterpret_cast<const char*>(buf.data() + PACKET_OFFSET_BODY);
    r.strBody.assign(pBody, PACKET_BODY_SIZE);
    r.strText.assign(pBody, strnlen(pBody, PACKET_BODY_SIZE));
    return r;
  }
  // True when the controller closed the connection without a reply.
  bool ClosedUnanswered() {
    char ch;
    return recv(m_socket, &ch, 1, 0) == 0;
  }
  void Close() { m_socket = INVALID_SOCKET; }
  const SOCKET& Socket() const { return m_socket; }

 private:
  SOCKET m_socket;
};
