// A loopback port nothing listens on, for as long as the object lives: a
// socket is bound to it and never listens, so connects to it are refused at
// once and no other program can take the port meanwhile.
#pragma once

#include "platform/Socket.h"

class CRefusingPort {
 public:
  CRefusingPort() {
    m_socket = socket(AF_INET, SOCK_STREAM, 0);
    SOCKADDR_IN a{};
    a.sin_family = AF_INET;
    a.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
    bind(m_socket, reinterpret_cast<const SOCKADDR*>(&a), sizeof a);
    int n = sizeof a;
    getsockname(m_socket, reinterpret_cast<SOCKADDR*>(&a), &n);
    m_nPort = ntohs(a.sin_port);
  }
  CRefusingPort(const CRefusingPort&) = delete;
  CRefusingPort& operator=(const CRefusingPort&) = delete;

  int Port() const { return m_nPort; }

 private:
  SOCKET m_socket;  // closed with the object
  int m_nPort = 0;
};
