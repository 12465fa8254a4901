#include "platform/Socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

#include "listener/AllowedClients.h"
#include "listener/SocketErrorText.h"

namespace {

SOCKET ListenOnLoopback(UINT& nPort) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  SOCKADDR_IN a{};
  a.sin_family = AF_INET;
  a.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(s, reinterpret_cast<const SOCKADDR*>(&a), sizeof a), 0);
  int n = sizeof a;
  EXPECT_EQ(getsockname(s, reinterpret_cast<SOCKADDR*>(&a), &n), 0);
  nPort = ntohs(a.sin_port);
  EXPECT_EQ(listen(s, SOMAXCONN), 0);
  return s;
}

// A select for reading on the socket, up to 20 s, in a thread of its own,
// started 100 ms before the constructor returns: what the caller then does
// to the socket must end the wait.
class CSelectWaiter {
 public:
  explicit CSelectWaiter(const SOCKET& s)
      : m_thread([this, &s] {
          CSocketSet set;
          set.Set(s);
          const TIMEVAL tv{20, 0};
          const auto t0 = std::chrono::steady_clock::now();
          m_nReady = select(0, &set, nullptr, nullptr, &tv);
          m_waited = std::chrono::steady_clock::now() - t0;
        }) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~CSelectWaiter() {
    if (m_thread.joinable()) m_thread.join();
  }
  // Waits for the select to end: its result and how long it waited.
  std::pair<int, std::chrono::steady_clock::duration> Result() {
    m_thread.join();
    return {m_nReady, m_waited};
  }

 private:
  int m_nReady = -2;
  std::chrono::steady_clock::duration m_waited{};
  std::thread m_thread;
};

TEST(SocketErrorTextTest, KnownAndUnknownCodes) {
  CSocketErrorText inUse(10048);
  EXPECT_TRUE(inUse.m_bKnown);
  EXPECT_EQ(inUse.m_nCode, 10048);
  EXPECT_EQ(inUse.m_strText, CString(u"Address already in use."));
  CSocketErrorText gap(10059);
  EXPECT_FALSE(gap.m_bKnown);
  EXPECT_EQ(gap.m_strText, CString(u"Unknown Windows socket error 10059"));
}

TEST(SocketTest, ClosingAListeningSocketWakesASelectAtOnce) {
  UINT nPort = 0;
  SOCKET s = ListenOnLoopback(nPort);
  CSelectWaiter waiter(s);
  EXPECT_EQ(closesocket(s), 0);
  const auto [nReady, waited] = waiter.Result();
  EXPECT_NE(nReady, 0);  // not the time-out
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_FALSE(s.IsValid());
  // The closed handle now fails as Winsock's do.
  EXPECT_FALSE(accept(s, nullptr, nullptr).IsValid());
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

// The server's stop shuts its listening socket down before it closes it:
// the wait ends at once, and neither this accept nor a later one takes a
// connection (under Winsock the platform layer does this itself).
TEST(SocketTest, ShuttingDownAListeningSocketEndsSelectAndAccept) {
  UINT nPort = 0;
  SOCKET s = ListenOnLoopback(nPort);
  CSelectWaiter waiter(s);
  EXPECT_EQ(shutdown(s, SD_BOTH), 0);
  const auto [nReady, waited] = waiter.Result();
  EXPECT_EQ(nReady, 1);
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_FALSE(accept(s, nullptr, nullptr).IsValid());
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  // Still readable at once, and still refusing.
  CSocketSet set;
  set.Set(s);
  const TIMEVAL tv{20, 0};
  EXPECT_EQ(select(0, &set, nullptr, nullptr, &tv), 1);
  EXPECT_TRUE(set.IsSet(s));
  EXPECT_FALSE(accept(s, nullptr, nullptr).IsValid());
  EXPECT_EQ(closesocket(s), 0);
}

// A non-blocking connect that nobody answers ends as writable, and the
// socket's pending error tells why, as the agent connections wait for it.
TEST(SocketTest, RefusedNonBlockingConnectIsReportedWritable) {
  UINT nPort = 0;
  SOCKET listening = ListenOnLoopback(nPort);
  closesocket(listening);
  SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
  unsigned long nOn = 1;
  ASSERT_EQ(ioctlsocket(client, FIONBIO, &nOn), 0);
  SOCKADDR_IN a{};
  a.sin_family = AF_INET;
  a.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<WORD>(nPort));
  if (connect(client, reinterpret_cast<const SOCKADDR*>(&a), sizeof a) == SOCKET_ERROR) {
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    CSocketSet writable;
    writable.Set(client);
    const TIMEVAL tv{20, 0};
    ASSERT_EQ(select(0, nullptr, &writable, nullptr, &tv), 1);
    EXPECT_TRUE(writable.IsSet(client));
  }
  int nCode = 0;
  int nLen = sizeof nCode;
  ASSERT_EQ(getsockopt(client, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nCode), &nLen), 0);
  EXPECT_EQ(nCode, WSAECONNREFUSED);
}

TEST(SocketTest, ErrorsCarryWsaCodes) {
  UINT nPort = 0;
  SOCKET listening = ListenOnLoopback(nPort);
  // The same port again: in use.
  SOCKET second = socket(AF_INET, SOCK_STREAM, 0);
  SOCKADDR_IN a{};
  a.sin_family = AF_INET;
  a.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<WORD>(nPort));
  EXPECT_EQ(bind(second, reinterpret_cast<const SOCKADDR*>(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  // Nobody listens once the socket is closed: refused.
  closesocket(listening);
  SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect(client, reinterpret_cast<const SOCKADDR*>(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}

TEST(SocketTest, DataAndPeerNames) {
  UINT nPort = 0;
  SOCKET listening = ListenOnLoopback(nPort);
  SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
  SOCKADDR_IN a{};
  a.sin_family = AF_INET;
  a.sin_addr.S_un.S_addr = inet_addr("127.0.0.1");
  a.sin_port = htons(static_cast<WORD>(nPort));
  ASSERT_EQ(connect(client, reinterpret_cast<const SOCKADDR*>(&a), sizeof a), 0);
  SOCKADDR_IN peer{};
  int nLen = sizeof peer;
  SOCKET served = accept(listening, reinterpret_cast<SOCKADDR*>(&peer), &nLen);
  ASSERT_TRUE(served.IsValid());
  EXPECT_STREQ(inet_ntoa(peer.sin_addr), "127.0.0.1");
  EXPECT_EQ(send(client, "hello", 5, 0), 5);
  char buf[8] = {};
  EXPECT_EQ(recv(served, buf, sizeof buf, 0), 5);
  EXPECT_STREQ(buf, "hello");
  SOCKET moved = std::move(served);
  EXPECT_FALSE(served.IsValid());
  moved = INVALID_SOCKET;  // closes
  EXPECT_EQ(recv(client, buf, sizeof buf, 0), 0);
  // A send to a peer that has gone fails with a WSA code and no signal.
  int nResult = 0;
  for (int i = 0; i < 50 && nResult != SOCKET_ERROR; ++i) nResult = send(client, buf, sizeof buf, 0);
  EXPECT_EQ(nResult, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST(SocketTest, DottedAddresses) {
  EXPECT_EQ(inet_addr("127.0.0.1"), htonl(0x7F000001));
  EXPECT_EQ(inet_addr("10.20.30.40"), htonl(0x0A141E28));
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.x", "1..2.3", " 1.2.3.4", "1.2.3.4 "}) {
    EXPECT_EQ(inet_addr(bad), INADDR_NONE) << bad;
  }
}

TEST(AllowedClientsTest, Entries) {
  struct Case {
    const char16_t* setting;
    DWORD dwAddress;
    bool bAllowed;
  } cases[] = {
      {u"", 0x7F000001, true},            {u"", 0x7F000002, true},
      {u"", 0x0A000001, false},           {u"127.0.0.1", 0x7F000001, true},
      {u"127.0.0.1", 0x7F000002, false},  {u"10.1.0.0/16, 127.0.0.1", 0x0A01FF01, true},
      {u"10.1.0.0/16,127.0.0.1", 0x0A02FF01, false}, {u"  10.1.2.3\t192.168.0.0/24 ", 0xC0A800FE, true},
      {u"*", 0x08080808, true},           {u"0.0.0.0/0", 0x08080808, true},
      {u"10.0.0.1/33", 0x7F000001, false}, {u"nonsense", 0x7F000001, false},
  };
  for (const Case& c : cases) {
    CAllowedClients allowed{CString(c.setting)};
    EXPECT_EQ(allowed.IsAllowed(c.dwAddress) != 0, c.bAllowed)
        << "case " << (&c - cases);
  }
  CAllowedClients bad{CString(u"10.0.0.1/33 nonsense 127.0.0.1")};
  EXPECT_EQ(bad.GetBadEntries().size(), 2u);
}

}  // namespace
