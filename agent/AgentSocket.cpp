#include "agent/AgentSocket.h"

#include <cstring>
#include <utility>

#include "platform/SocketError.h"
#include "platform/Text.h"

void CAgentSocket::CKeyText::Set(const CString& strText) {
  Clear();
  // At most 4 bytes of UTF-8 per UTF-16 unit.
  const size_t nRoom = static_cast<size_t>(strText.GetLength()) * 4 + 1;
  pData.reset(new char[nRoom]);
  nLength = WideToUtf8Buffer(strText.Str(), pData.get(), nRoom - 1);
  pData[nLength] = 0;
  bSet = true;
}

void CAgentSocket::CKeyText::Set(std::string_view text) {
  Clear();
  pData.reset(new char[text.size() + 1]);
  std::memcpy(pData.get(), text.data(), text.size());
  nLength = text.size();
  pData[nLength] = 0;
  bSet = true;
}

void CAgentSocket::CKeyText::Clear() {
  if (pData) SecureZero(pData.get(), nLength);
  pData.reset();
  nLength = 0;
  bSet = false;
}

CAgentSocket::CAgentSocket(SOCKET socket) : m_socket(std::move(socket)) {}

CAgentSocket::~CAgentSocket() {
  ClearSessionTexts();
  DropSchedules();
  Close();
}

void CAgentSocket::SetTimeout(DWORD dwMilliseconds) {
  m_dwTimeout = dwMilliseconds;
  m_dwAppliedSendTimeout = ~DWORD(0);
  ApplySendTimeout();
}

void CAgentSocket::SetDeadline(DWORD dwMilliseconds) {
  m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
  m_bDeadline = true;
}

DWORD CAgentSocket::DeadlineLeft() const {
  const auto left = m_deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounded up: a wait of 0 would mean no limit.
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
}

bool CAgentSocket::NextWait(DWORD& dwMilliseconds) const {
  dwMilliseconds = m_dwTimeout;
  if (!m_bDeadline) return true;
  const DWORD dwLeft = DeadlineLeft();
  if (dwLeft == 0) return false;
  if (dwMilliseconds == 0 || dwLeft < dwMilliseconds) dwMilliseconds = dwLeft;
  return true;
}

void CAgentSocket::ApplySendTimeout() {
  if (!m_socket.IsValid()) return;
  DWORD dwWait = 0;
  if (!NextWait(dwWait)) dwWait = 1;
  if (dwWait == m_dwAppliedSendTimeout) return;
  m_dwAppliedSendTimeout = dwWait;
  // A blocking send that finds no room waits at most this long.
  setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwWait), sizeof dwWait);
}

int CAgentSocket::Connect(const SOCKADDR_IN& address) {
  const SOCKADDR* pName = reinterpret_cast<const SOCKADDR*>(&address);
  DWORD dwWait = 0;
  if (!NextWait(dwWait)) {
    WSASetLastError(WSAETIMEDOUT);
    return SOCKET_ERROR;
  }
  if (dwWait == 0) {
    if (connect(m_socket, pName, sizeof address) != 0) return SOCKET_ERROR;
    return IsAborted() ? (WSASetLastError(WSAEINTR), SOCKET_ERROR) : 0;
  }
  unsigned long nNonBlocking = 1;
  if (ioctlsocket(m_socket, FIONBIO, &nNonBlocking) != 0) return SOCKET_ERROR;
  int nResult = 0;
  int nError = 0;
  if (connect(m_socket, pName, sizeof address) != 0) {
    nError = WSAGetLastError();
    if (nError == WSAEWOULDBLOCK) {
      CSocketSet writable, failed;
      writable.Set(m_socket);
      failed.Set(m_socket);
      TIMEVAL tv{static_cast<long>(dwWait / 1000), static_cast<long>((dwWait % 1000) * 1000)};
      int n = select(0, nullptr, &writable, &failed, &tv);
      if (n == 0) {
        nError = WSAETIMEDOUT;
      } else if (n < 0) {
        nError = WSAGetLastError();
      } else {
        int nPending = 0;
        int nLen = sizeof nPending;
        nError = getsockopt(m_socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nPending), &nLen) == 0
                     ? nPending
                     : WSAGetLastError();
      }
    }
    nResult = nError == 0 ? 0 : SOCKET_ERROR;
  }
  // An abort shuts the connecting socket down, which ends the wait with
  // some error of its own: what the caller needs to know is the abort.
  if (IsAborted()) {
    nResult = SOCKET_ERROR;
    nError = WSAEINTR;
  }
  unsigned long nBlocking = 0;
  if (m_socket.IsValid()) ioctlsocket(m_socket, FIONBIO, &nBlocking);
  if (nResult != 0) WSASetLastError(nError);
  return nResult;
}

int CAgentSocket::Close() {
  std::lock_guard<std::mutex> lock(m_closeLock);
  if (!m_socket.IsValid()) return -1;
  shutdown(m_socket, SD_BOTH);
  return m_socket.Close();
}

void CAgentSocket::Abort() {
  std::lock_guard<std::mutex> lock(m_closeLock);
  m_bAborted.store(true, std::memory_order_release);
  if (m_socket.IsValid()) shutdown(m_socket, SD_BOTH);
}

void CAgentSocket::SetSessionTexts(const CString& strSending, const CString& strReceiving) {
  m_sending.Set(strSending);
  m_receiving.Set(strReceiving);
  // Schedules made from other texts serve no message now.
  for (CSlot& slot : m_aSlots) {
    const CKeyText& current = slot.message.bSending ? m_sending : m_receiving;
    if (slot.cipher && current.View() != slot.text.View()) {
      slot.cipher->Wipe();
      slot.cipher.reset();
      slot.text.Clear();
    }
  }
}

void CAgentSocket::ClearSessionTexts() {
  m_sending.Clear();
  m_receiving.Clear();
  DropSchedules();
}

int CAgentSocket::PrepareSlots(const CPrepared* pMessages, int nMessages, std::string_view sending,
                               std::string_view receiving, CBlowfish* apCiphers[kMaxPrepared]) {
  DropSchedules();
  const int n = nMessages < kMaxPrepared ? nMessages : kMaxPrepared;
  for (int i = 0; i < n; ++i) {
    CSlot& slot = m_aSlots[i];
    slot.message = pMessages[i];
    slot.text.Set(pMessages[i].bSending ? sending : receiving);
    slot.cipher.emplace(CBlowfish::CUnkeyed{});
    apCiphers[i] = &*slot.cipher;
  }
  return n;
}

bool CAgentSocket::TakeSchedule(bool bSending, DWORD dwSize, DWORD dwOpCode, std::optional<CBlowfish>& cipher) {
  const CKeyText& current = bSending ? m_sending : m_receiving;
  if (!current.bSet) return false;
  for (CSlot& slot : m_aSlots) {
    if (!slot.cipher || slot.message.bSending != bSending || slot.message.dwSize != dwSize ||
        slot.message.dwOpCode != dwOpCode || slot.text.View() != current.View())
      continue;
    cipher.emplace(*slot.cipher);
    slot.cipher->Wipe();
    slot.cipher.reset();
    slot.text.Clear();
    return true;
  }
  return false;
}

void CAgentSocket::DropSchedules() {
  for (CSlot& slot : m_aSlots) {
    if (slot.cipher) slot.cipher->Wipe();
    slot.cipher.reset();
    slot.text.Clear();
  }
}

bool CAgentSocket::WaitReadable() {
  if (IsAborted()) {
    WSASetLastError(WSAEINTR);
    return false;
  }
  DWORD dwWait = 0;
  if (!NextWait(dwWait)) {
    WSASetLastError(WSAETIMEDOUT);
    return false;
  }
  if (dwWait == 0) return true;
  CSocketSet readable;
  readable.Set(m_socket);
  TIMEVAL tv{static_cast<long>(dwWait / 1000), static_cast<long>((dwWait % 1000) * 1000)};
  int n = select(0, &readable, nullptr, nullptr, &tv);
  if (n == 0) {
    WSASetLastError(WSAETIMEDOUT);
    return false;
  }
  return n > 0;
}

int CAgentSocket::Peek(void* pBuffer, int nCount) {
  m_bPeeked = false;
  if (!WaitReadable()) return SOCKET_ERROR;
  const int n = recv(m_socket, static_cast<char*>(pBuffer), nCount, MSG_PEEK);
  m_bPeeked = n > 0;
  return n;
}

int CAgentSocket::Read(void* pBuffer, int nCount) {
  // Bytes a peek found are there at once: no wait for them.
  const bool bReady = m_bPeeked && !IsAborted();
  m_bPeeked = false;
  if (!bReady && !WaitReadable()) return SOCKET_ERROR;
  return recv(m_socket, static_cast<char*>(pBuffer), nCount < kMaxPieceBytes ? nCount : kMaxPieceBytes, 0);
}

int CAgentSocket::Write(const void* pBuffer, int nCount) {
  if (IsAborted()) {
    WSASetLastError(WSAEINTR);
    return SOCKET_ERROR;
  }
  if (m_bDeadline) {
    if (DeadlineLeft() == 0) {
      WSASetLastError(WSAETIMEDOUT);
      return SOCKET_ERROR;
    }
    ApplySendTimeout();
  }
  int n = send(m_socket, static_cast<const char*>(pBuffer), nCount, 0);
  // A blocking send ends "would block" only when its time limit ran out.
  if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) WSASetLastError(WSAETIMEDOUT);
  return n;
}
