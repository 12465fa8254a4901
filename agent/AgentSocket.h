// CAgentSocket: the connection to one agent as the message codec sees it.
//
// It owns the socket and the two session texts the handshake derives (one
// per direction), which extend the keys of session-enciphered messages.
//
// Time limits: SetTimeout bounds every wait on the peer (connecting, each
// peek and read, each write). SetDeadline bounds all the waits from now on
// together, so that a peer that sends a message a byte at a time cannot
// stretch it past the limit: each wait takes the smaller of the two. A wait
// that runs out fails with WSAETIMEDOUT for WSAGetLastError; 0 waits
// without limit.
//
// Schedules made ahead: the key schedule of a session message takes 521
// dependent encipherments, and most messages of a session are known before
// they exist (their op code, and a size that repeats from session to
// session). In a wait on the peer, CTypedMessage::PrepareSessionSchedules
// makes up to four of them side by side from the session texts; the
// message that fits one (direction, size, op code and session text) takes
// it instead of making its own. Each serves one message and is wiped then;
// the others are wiped when the session texts change, by DropSchedules and
// when the object goes. They are never kept past the connection.
//
// Thread safety: the object belongs to the thread of its agent session.
// Abort is the one operation another thread may call: it shuts the socket
// down, so that a wait under way ends at once and every later call fails;
// the owner still closes the socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "crypto/Blowfish.h"
#include "platform/CString.h"
#include "platform/Socket.h"
#include "platform/Types.h"

class CAgentSocket {
 public:
  // Reads and writes move at most this many bytes per call.
  static constexpr int kMaxPieceBytes = 32768;

  CAgentSocket() = default;
  // Takes the socket over; no session texts, no time limit.
  explicit CAgentSocket(SOCKET socket);
  // Wipes and frees the session texts; a socket still open is closed.
  ~CAgentSocket();
  CAgentSocket(const CAgentSocket&) = delete;
  CAgentSocket& operator=(const CAgentSocket&) = delete;

  // The descriptor number for log lines; -1 when closed.
  NativeHandle GetHandle() const { return m_socket.Handle(); }
  bool IsOpen() const { return m_socket.IsValid(); }

  void SetTimeout(DWORD dwMilliseconds);
  DWORD GetTimeout() const { return m_dwTimeout; }
  // Every wait from now on ends at most dwMilliseconds from now (a later
  // call replaces the point); ClearDeadline lifts it.
  void SetDeadline(DWORD dwMilliseconds);
  void ClearDeadline() { m_bDeadline = false; }
  bool HasDeadline() const { return m_bDeadline; }
  // Milliseconds left until the deadline (0 when it has passed).
  DWORD DeadlineLeft() const;

  // Connects to an IPv4 address within the time limit. 0, or SOCKET_ERROR
  // with the socket error for WSAGetLastError (WSAETIMEDOUT when the limit
  // ran out, WSAEINTR when Abort ended the wait).
  int Connect(const SOCKADDR_IN& address);

  // When open: shuts both directions down, closes, and returns the close
  // result (0 or SOCKET_ERROR); -1 when already closed.
  int Close();
  // Any thread: ends the waits on this socket (see above).
  void Abort();
  bool IsAborted() const { return m_bAborted.load(std::memory_order_acquire); }

  // Stores 8-bit copies of the two texts.
  void SetSessionTexts(const CString& strSending, const CString& strReceiving);
  // Wipes and forgets both texts.
  void ClearSessionTexts();
  bool HasSendingText() const { return m_sending.bSet; }
  bool HasReceivingText() const { return m_receiving.bSet; }
  std::string_view GetSendingText() const { return m_sending.View(); }
  std::string_view GetReceivingText() const { return m_receiving.View(); }

  // Schedules made ahead (see above).
  static constexpr int kMaxPrepared = 4;
  struct CPrepared {
    bool bSending = false;
    DWORD dwSize = 0;
    DWORD dwOpCode = 0;
  };
  // The ciphers to be scheduled for the messages described, from the given
  // session text of each one's direction: the schedules held so far are
  // wiped, and the caller builds the returned ones (at most kMaxPrepared,
  // one per message, in their order) before the next call on the socket.
  int PrepareSlots(const CPrepared* pMessages, int nMessages, std::string_view sending, std::string_view receiving,
                   CBlowfish* apCiphers[kMaxPrepared]);
  // The schedule made ahead for this message under the current session
  // text of its direction, copied into cipher and wiped here; false when
  // there is none.
  bool TakeSchedule(bool bSending, DWORD dwSize, DWORD dwOpCode, std::optional<CBlowfish>& cipher);
  void DropSchedules();

  // Receive leaving the bytes in the socket: the byte count, 0 when the peer
  // has closed, SOCKET_ERROR on failure.
  int Peek(void* pBuffer, int nCount);
  // Receive of at most nCount bytes and at most kMaxPieceBytes.
  int Read(void* pBuffer, int nCount);
  // Send: the byte count written, or SOCKET_ERROR.
  int Write(const void* pBuffer, int nCount);

 private:
  // A session text: key material, wiped when replaced or dropped.
  struct CKeyText {
    std::unique_ptr<char[]> pData;
    size_t nLength = 0;
    bool bSet = false;
    void Set(const CString& strText);
    void Set(std::string_view text);
    void Clear();
    std::string_view View() const { return std::string_view(pData ? pData.get() : "", nLength); }
  };

  // Waits until the socket is readable, within the time limit.
  bool WaitReadable();
  void ApplySendTimeout();
  // The limit of the next wait: the time limit or what is left until the
  // deadline, whichever is smaller (0: none). False when the deadline has
  // passed already.
  bool NextWait(DWORD& dwMilliseconds) const;

  SOCKET m_socket;
  DWORD m_dwTimeout = 0;
  bool m_bDeadline = false;
  std::chrono::steady_clock::time_point m_deadline;
  DWORD m_dwAppliedSendTimeout = 0;
  std::atomic<bool> m_bAborted{false};
  // The last Peek found bytes: the next Read has them at once, without a wait.
  bool m_bPeeked = false;
  std::mutex m_closeLock;  // Close against Abort
  CKeyText m_sending;
  CKeyText m_receiving;
  struct CSlot {
    CPrepared message;
    CKeyText text;  // the session text the schedule was made from
    std::optional<CBlowfish> cipher;
  };
  CSlot m_aSlots[kMaxPrepared];
};
