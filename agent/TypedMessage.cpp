#include "agent/TypedMessage.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

#include "agent/AgentSocket.h"
#include "crypto/Blowfish.h"
#include "log/LogFile.h"
#include "platform/SocketError.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace {

constexpr size_t kPeekTries = 40;
constexpr DWORD kPeekPauseMs = 50;
constexpr int kIdleWrites = 20;

DWORD Le32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}

void PutLe32(BYTE* p, DWORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
  p[3] = static_cast<BYTE>(v >> 24);
}

// A 32-bit value from the data bytes present, at most 4, little-endian.
DWORD LeValue(const BYTE* p, size_t nLength) {
  DWORD v = 0;
  for (size_t i = 0; i < nLength && i < 4; ++i) v |= static_cast<DWORD>(p[i]) << (8 * i);
  return v;
}

size_t Padded4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// The bytes WideToUtf8Buffer writes for a text.
size_t Utf8Length(std::u16string_view t) {
  size_t i = 0;
  while (i < t.size() && t[i] < 0x80) ++i;  // the common case: plain ASCII
  size_t n = i;
  for (; i < t.size(); ++i) {
    char16_t c = t[i];
    if (c < 0x80) {
      n += 1;
    } else if (c < 0x800) {
      n += 2;
    } else if (c >= 0xD800 && c < 0xDC00 && i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] < 0xE000) {
      n += 4;
      ++i;
    } else {
      n += 3;  // the rest of the plane, and an unpaired surrogate as U+FFFD
    }
  }
  return n;
}

// The message key: "%08X-%08X" of the size and op code, then "-" and the
// session text when there is one. Only the first 72 bytes count as a
// Blowfish key, so the text is cut there.
class CMessageKey {
 public:
  CMessageKey(DWORD dwSize, DWORD dwOpCode, std::string_view session, bool bSession) {
    char head[18];
    std::snprintf(head, sizeof head, "%08X-%08X", static_cast<unsigned>(dwSize), static_cast<unsigned>(dwOpCode));
    Append(head, 17);
    if (bSession) {
      Append("-", 1);
      Append(session.data(), session.size());
    }
    SecureZero(head, sizeof head);
  }
  ~CMessageKey() { SecureZero(m_ach, sizeof m_ach); }
  CMessageKey(const CMessageKey&) = delete;
  CMessageKey& operator=(const CMessageKey&) = delete;
  const char* Data() const { return m_ach; }
  int Length() const { return static_cast<int>(m_n); }

 private:
  void Append(const char* p, size_t n) {
    n = std::min(n, sizeof m_ach - m_n);
    std::memcpy(m_ach + m_n, p, n);
    m_n += n;
  }
  char m_ach[CBlowfish::kMaxKeyBytes];
  size_t m_n = 0;
};

// Key schedules of the keys made from a plain header alone (no session
// text). Such a key is the header's size and op code, which travel in the
// clear: its schedule tells nobody anything, and the handshake's messages of
// a site come in a few sizes, so a few schedules serve every connection.
// Keys with a session text are never kept here.
class CHeaderKeySchedules {
 public:
  static CHeaderKeySchedules& Get() {
    // Never destroyed: sessions may still run while statics go at exit.
    static CHeaderKeySchedules* p = new CHeaderKeySchedules();
    return *p;
  }

  // The schedule of the header key of (dwSize, dwOpCode) into cipher.
  void Fill(DWORD dwSize, DWORD dwOpCode, std::optional<CBlowfish>& cipher) {
    {
      std::lock_guard<std::mutex> l(m_lock);
      for (const CEntry& e : m_entries) {
        if (e.cipher && e.dwSize == dwSize && e.dwOpCode == dwOpCode) {
          cipher.emplace(*e.cipher);
          return;
        }
      }
    }
    CMessageKey key(dwSize, dwOpCode, std::string_view(), false);
    cipher.emplace(key.Data(), key.Length());
    std::lock_guard<std::mutex> l(m_lock);
    CEntry& e = m_entries[m_nNext];
    m_nNext = (m_nNext + 1) % kEntries;
    e.dwSize = dwSize;
    e.dwOpCode = dwOpCode;
    e.cipher.emplace(*cipher);
  }

 private:
  static constexpr size_t kEntries = 16;
  struct CEntry {
    DWORD dwSize = 0;
    DWORD dwOpCode = 0;
    std::optional<CBlowfish> cipher;
  };
  std::mutex m_lock;
  CEntry m_entries[kEntries];
  size_t m_nNext = 0;
};

// The cipher of a message: its header key, extended by the session text
// when bSession (one made ahead on the connection, when there is one).
void MakeMessageCipher(CAgentSocket& socket, bool bSending, DWORD dwSize, DWORD dwOpCode, bool bSession,
                       std::optional<CBlowfish>& cipher) {
  if (!bSession) {
    CHeaderKeySchedules::Get().Fill(dwSize, dwOpCode, cipher);
    return;
  }
  if (socket.TakeSchedule(bSending, dwSize, dwOpCode, cipher)) return;
  CMessageKey key(dwSize, dwOpCode, bSending ? socket.GetSendingText() : socket.GetReceivingText(), true);
  cipher.emplace(key.Data(), key.Length());
}

// The size of the last message sent and received with each op code, for
// the schedules made ahead. Sizes travel in the clear.
class CMessageSizes {
 public:
  static constexpr DWORD kOpCodes = 64;
  static CMessageSizes& Get() {
    static CMessageSizes* p = new CMessageSizes();
    return *p;
  }
  void Note(bool bSending, DWORD dwOpCode, DWORD dwSize) {
    if (dwOpCode < kOpCodes) Table(bSending)[dwOpCode].store(dwSize, std::memory_order_relaxed);
  }
  DWORD Last(bool bSending, DWORD dwOpCode) const {
    return dwOpCode < kOpCodes ? Table(bSending)[dwOpCode].load(std::memory_order_relaxed) : 0;
  }

 private:
  std::atomic<DWORD>* Table(bool bSending) { return bSending ? m_sent : m_received; }
  const std::atomic<DWORD>* Table(bool bSending) const { return bSending ? m_sent : m_received; }
  std::atomic<DWORD> m_sent[kOpCodes] = {};
  std::atomic<DWORD> m_received[kOpCodes] = {};
};

// Wipes the message's schedule when it goes (it may come from a session text).
struct CCipherWipe {
  std::optional<CBlowfish>& cipher;
  ~CCipherWipe() {
    if (cipher) SecureZero(&*cipher, sizeof(CBlowfish));
  }
};

}  // namespace

CTypedMessage::CTypedMessage(int nFlags, int nStrings, int nLists, int nNumbers, int nArrays)
    : m_limits{nFlags, nStrings, nLists, nNumbers, nArrays},
      m_pBuffer(m_abBuiltIn),
      m_pFlags(new DWORD[static_cast<size_t>(nFlags)]()),
      m_pNumbers(new DWORD[static_cast<size_t>(nNumbers)]()),
      m_pLists(new CWideTextTable[static_cast<size_t>(nLists)]),
      m_pArrays(new CIntVector[static_cast<size_t>(nArrays)]) {
  m_strings.SetCount(static_cast<size_t>(nStrings));
  Reset(0);
}

CTypedMessage::~CTypedMessage() {
  ReleaseBuffer();
  ClearTables();
}

void CTypedMessage::ReleaseBuffer() {
  SecureZero(m_pBuffer, m_nUsed);
  m_pHeap.reset();
  m_pBuffer = m_abBuiltIn;
  m_nCapacity = kBuiltInBytes;
  m_nUsed = 0;
}

bool CTypedMessage::Grow(size_t nCapacity) {
  if (nCapacity <= m_nCapacity) return true;
  std::unique_ptr<BYTE[]> p(new (std::nothrow) BYTE[nCapacity]);
  if (!p) return false;
  std::memcpy(p.get(), m_pBuffer, m_nUsed);
  SecureZero(m_pBuffer, m_nUsed);
  m_pHeap = std::move(p);
  m_pBuffer = m_pHeap.get();
  m_nCapacity = nCapacity;
  return true;
}

void CTypedMessage::Reset(DWORD dwOpCode) {
  ReleaseBuffer();
  m_bBuildFailed = false;
  m_bSealed = false;
  m_nSendFiller = 0;
  m_nUndeciphered = 0;
  PutLe32(m_pBuffer, 0);
  PutLe32(m_pBuffer + 4, static_cast<DWORD>(m_nEncryption));
  PutLe32(m_pBuffer + 8, 0);
  PutLe32(m_pBuffer + 12, dwOpCode);
  m_nUsed = kHeaderBytes;
}

void CTypedMessage::SetOpCode(DWORD dwOpCode) { PutLe32(m_pBuffer + 12, dwOpCode); }

void CTypedMessage::SetEncryption(int nMode) {
  m_nEncryption = nMode;
  PutLe32(m_pBuffer + 4, static_cast<DWORD>(nMode));
}

BYTE* CTypedMessage::AppendRecord(DWORD dwId, DWORD dwType, DWORD dwReserved, size_t nLength) {
  // A sealed message is enciphered already: one more field would go out
  // plain and unpadded, so the message refuses to be sent.
  if (m_bSealed) m_bBuildFailed = true;
  if (m_bBuildFailed) return nullptr;
  const std::uint64_t nTotal = static_cast<std::uint64_t>(m_nUsed) + kRecordHeaderBytes + nLength;
  if (nTotal > static_cast<std::uint64_t>(kMaxMessageBytes)) {
    m_bBuildFailed = true;
    return nullptr;
  }
  if (nTotal > m_nCapacity && !Grow(m_nUsed + kRecordHeaderBytes + std::max(nLength, kBuiltInBytes))) {
    m_bBuildFailed = true;
    return nullptr;
  }
  BYTE* p = m_pBuffer + m_nUsed;
  PutLe32(p, dwId);
  PutLe32(p + 4, dwType);
  PutLe32(p + 8, dwReserved);
  PutLe32(p + 12, static_cast<DWORD>(nLength));
  m_nUsed = static_cast<size_t>(nTotal);
  return p + kRecordHeaderBytes;
}

size_t CTypedMessage::AddField(DWORD dwId, DWORD dwType, DWORD dwReserved, const void* pData, size_t nLength) {
  BYTE* p = AppendRecord(dwId, dwType, dwReserved, Padded4(nLength));
  if (!p) return 0;
  if (nLength) std::memcpy(p, pData, nLength);
  std::memset(p + nLength, 0, Padded4(nLength) - nLength);
  return m_nUsed;
}

size_t CTypedMessage::AddNumber(DWORD dwId, DWORD dwValue) {
  BYTE ab[4];
  PutLe32(ab, dwValue);
  return AddField(dwId, FIELD_NUMBER, 0, ab, sizeof ab);
}

size_t CTypedMessage::AddString(DWORD dwId, const CString& strText) {
  const size_t n = Utf8Length(strText.Str());
  BYTE* p = AppendRecord(dwId, FIELD_STRING, 0, Padded4(n + 1));
  if (!p) return 0;
  WideToUtf8Buffer(strText.Str(), reinterpret_cast<char*>(p), n);
  std::memset(p + n, 0, Padded4(n + 1) - n);
  return m_nUsed;
}

size_t CTypedMessage::AddStringList(DWORD dwId, const CStringArray& arrItems) {
  // Lists always go out in UTF-8: the header of a request says nothing
  // else, and a receiver reads the lists by its header.
  size_t nTotal = 1;
  for (const CString& s : arrItems) nTotal += s.IsEmpty() ? 2 : Utf8Length(s.Str()) + 1;
  BYTE* p = AppendRecord(dwId, FIELD_STRING_LIST, 0, Padded4(nTotal));
  if (!p) return 0;
  size_t k = 0;
  for (const CString& s : arrItems) {
    if (s.IsEmpty()) {
      p[k++] = 0xFF;
    } else {
      k += WideToUtf8Buffer(s.Str(), reinterpret_cast<char*>(p + k), nTotal - k);
    }
    p[k++] = 0;
  }
  std::memset(p + k, 0, Padded4(nTotal) - k);
  return m_nUsed;
}

size_t CTypedMessage::AddNumberArray(DWORD dwId, const CIntVector& vec) {
  BYTE* p = AppendRecord(dwId, FIELD_NUMBER_ARRAY, 0, 4 * vec.GetCount());
  if (!p) return 0;
  for (size_t i = 0; i < vec.GetCount(); ++i) PutLe32(p + 4 * i, vec.GetAt(i));
  return m_nUsed;
}

size_t CTypedMessage::AddBytes(DWORD dwId, const void* pBytes, size_t nLength) {
  if (nLength > static_cast<size_t>(kMaxMessageBytes)) {
    m_bBuildFailed = true;
    return 0;
  }
  const size_t nData = 4 + Padded4(nLength);
  BYTE* p = AppendRecord(dwId, FIELD_NUMBER_ARRAY, 0, nData);
  if (!p) return 0;
  PutLe32(p, static_cast<DWORD>(nLength));
  if (nLength) std::memcpy(p + 4, pBytes, nLength);
  std::memset(p + 4 + nLength, 0, nData - 4 - nLength);
  return m_nUsed;
}

void CTypedMessage::Seal(CAgentSocket& socket) {
  if (m_bSealed) return;
  DWORD dwMode = Le32(m_pBuffer + 4);
  if (dwMode <= ENCRYPT_INVERT) dwMode = ENCRYPT_BLOWFISH;
  else if (dwMode >= ENCRYPT_PLAIN) dwMode = ENCRYPT_NONE;
  if (dwMode == ENCRYPT_SESSION && !socket.HasSendingText()) dwMode = ENCRYPT_BLOWFISH;
  if (dwMode != ENCRYPT_NONE) {
    // Every field is a multiple of 4 long: the filler is 4 or 8 bytes and
    // makes the body a whole number of cipher blocks.
    const size_t nFiller = 8 - m_nUsed % 8;
    BYTE* p = AppendRecord(0, FIELD_PADDING, 0, nFiller);
    if (p) {
      std::memset(p, 0, nFiller);
      std::memcpy(p, m_abSendFiller, std::min(nFiller, m_nSendFiller));
    }
  }
  m_bSealed = true;
  if (m_bBuildFailed) return;
  PutLe32(m_pBuffer, static_cast<DWORD>(m_nUsed));
  PutLe32(m_pBuffer + 4, dwMode);
  CMessageSizes::Get().Note(true, Le32(m_pBuffer + 12), static_cast<DWORD>(m_nUsed));
  if (dwMode != ENCRYPT_NONE) {
    std::optional<CBlowfish> cipher;
    CCipherWipe wipe{cipher};
    MakeMessageCipher(socket, true, static_cast<DWORD>(m_nUsed), Le32(m_pBuffer + 12), dwMode == ENCRYPT_SESSION,
                      cipher);
    if (!cipher->Encrypt(m_pBuffer + kHeaderBytes, static_cast<DWORD>(m_nUsed - kHeaderBytes))) {
      PutLe32(m_pBuffer + 4, ENCRYPT_NONE);
    }
  }
}

BOOL CTypedMessage::Send(CAgentSocket& socket, CWideText& error) {
  error.Empty();
  m_nSocket = socket.GetHandle();
  Seal(socket);
  if (m_bBuildFailed) {
    WSASetLastError(WSAEMSGSIZE);
    ReportError(u"Message too large to send to socket %u", static_cast<unsigned>(m_nSocket));
    return FALSE;
  }
  size_t nSent = 0;
  int nIdle = 0;
  while (nSent < m_nUsed && nIdle < kIdleWrites) {
    const int nPiece = static_cast<int>(std::min<size_t>(m_nUsed - nSent, CAgentSocket::kMaxPieceBytes));
    const int n = socket.Write(m_pBuffer + nSent, nPiece);
    if (n < 0) {
      ReportError(u"Error sending %u bytes to socket %u", static_cast<unsigned>(m_nUsed),
                  static_cast<unsigned>(m_nSocket));
      return FALSE;
    }
    if (n == 0) {
      ++nIdle;
    } else {
      nIdle = 0;
      nSent += static_cast<size_t>(n);
    }
  }
  return nSent == m_nUsed ? TRUE : FALSE;
}

BOOL CTypedMessage::Receive(CAgentSocket& socket, CWideText& error) {
  error.Empty();
  m_nSocket = socket.GetHandle();
  m_arrFaults.clear();
  BYTE abHeader[kHeaderBytes];
  for (size_t nPeeks = 1;; ++nPeeks) {
    const int n = socket.Peek(abHeader, static_cast<int>(kHeaderBytes));
    if (n < 0) {
      ReportError(u"Error peeking %u bytes from socket %u", static_cast<unsigned>(kHeaderBytes),
                  static_cast<unsigned>(m_nSocket));
      error.Set(GetErrorText().Str());
      return FALSE;
    }
    if (n == 0) return FALSE;
    if (static_cast<size_t>(n) >= kHeaderBytes) break;
    if (nPeeks >= kPeekTries) {
      m_arrFaults.push_back(FormatText(u"Incomplete header ..: %d of %u bytes", n, static_cast<unsigned>(kHeaderBytes)));
      ReportError(u"Error peeking %u bytes on socket %u", static_cast<unsigned>(kHeaderBytes),
                  static_cast<unsigned>(m_nSocket));
      return FALSE;
    }
    Sleep(kPeekPauseMs);
  }
  const LONG nSize = static_cast<LONG>(Le32(abHeader));
  if (nSize < kMinMessageBytes || nSize > m_nMaxReceive) {
    // The bytes stay in the socket; the caller closes it.
    const CString strTitle = FormatText(u"Unlikely message size (%d bytes) on socket %d", nSize, m_nSocket);
    m_arrFaults.push_back(strTitle);
    CLogFile& log = GetMainLog();
    log.Trace(9, u"%s", strTitle);
    log.Trace(9, u"");
    log.WriteErrors(strTitle, CStringArray{u"Dropping message and closing connection."});
    return FALSE;
  }
  if (!ReadMessage(socket, nSize)) return FALSE;
  if (!CheckHeader(m_nUsed, true)) {
    Dump(u"Error Analyzing Received Message", false);
    return FALSE;
  }
  const DWORD dwMode = Le32(m_pBuffer + 4);
  m_nEncryption = static_cast<int>(dwMode);
  CMessageSizes::Get().Note(false, Le32(m_pBuffer + 12), static_cast<DWORD>(nSize));
  BYTE* pBody = m_pBuffer + kHeaderBytes;
  const size_t nBody = m_nUsed - kHeaderBytes;
  m_nUndeciphered = 0;
  if (dwMode == ENCRYPT_INVERT) {
    for (size_t i = 0; i < nBody; ++i) pBody[i] = static_cast<BYTE>(~pBody[i]);
  } else if (dwMode == ENCRYPT_BLOWFISH || dwMode == ENCRYPT_SESSION) {
    // Only whole blocks are deciphered; Parse refuses a message with a rest.
    const size_t nWhole = nBody & ~static_cast<size_t>(CBlowfish::kBlockBytes - 1);
    m_nUndeciphered = nBody - nWhole;
    std::optional<CBlowfish> cipher;
    CCipherWipe wipe{cipher};
    MakeMessageCipher(socket, false, static_cast<DWORD>(nSize), Le32(m_pBuffer + 12),
                      dwMode == ENCRYPT_SESSION && socket.HasReceivingText(), cipher);
    cipher->Decrypt(pBody, static_cast<DWORD>(nWhole));
  }
  m_nReceived = m_nUsed;
  return Parse();
}

BOOL CTypedMessage::ReadMessage(CAgentSocket& socket, LONG nSize) {
  SecureZero(m_pBuffer, m_nUsed);
  m_nUsed = 0;
  m_nReceived = 0;
  m_bBuildFailed = false;
  m_bSealed = false;
  const size_t nWanted = static_cast<size_t>(nSize);
  // The buffer grows with the bytes that arrive: a header that claims more
  // than the peer sends costs at most twice what it sent.
  while (m_nUsed < nWanted) {
    if (m_nUsed == m_nCapacity) {
      const size_t nNext = std::min(nWanted, std::max(2 * m_nCapacity, m_nUsed + CAgentSocket::kMaxPieceBytes));
      if (!Grow(nNext)) return FALSE;
    }
    const size_t nPiece = std::min({nWanted - m_nUsed, m_nCapacity - m_nUsed,
                                    static_cast<size_t>(CAgentSocket::kMaxPieceBytes)});
    const int n = socket.Read(m_pBuffer + m_nUsed, static_cast<int>(nPiece));
    if (n < 0) {
      ReportError(u"Error reading %u bytes from socket %u", static_cast<unsigned>(nWanted - m_nUsed),
                  static_cast<unsigned>(m_nSocket));
      return FALSE;
    }
    if (n == 0) return FALSE;
    m_nUsed += static_cast<size_t>(n);
  }
  return TRUE;
}

BOOL CTypedMessage::CheckHeader(size_t nHave, bool bReceived) {
  bool bOk = true;
  const LONG nSize = static_cast<LONG>(Le32(m_pBuffer));
  const DWORD dwEncryption = Le32(m_pBuffer + 4);
  const DWORD dwFlags = Le32(m_pBuffer + 8);
  const long long nShort = static_cast<long long>(nSize) - static_cast<long long>(nHave);
  if (nShort > 0) {
    m_arrFaults.push_back(bReceived ? FormatText(u"Invalid msg size ....: %d, outstanding %d", nSize, nShort)
                                    : FormatText(u"Invalid msg size ....: %d, received %d", nSize, nHave));
    bOk = false;
  }
  if (dwFlags & FLAG_COMPRESSION_MASK) {
    m_arrFaults.push_back(
        FormatText(u"Invalid compression .: %d", static_cast<int>(dwFlags & FLAG_COMPRESSION_MASK)));
    bOk = false;
  }
  if (dwEncryption > ENCRYPT_SESSION) {
    m_arrFaults.push_back(FormatText(u"Invalid encryption ..: %d", static_cast<int>(dwEncryption)));
    bOk = false;
  }
  return bOk ? TRUE : FALSE;
}

void CTypedMessage::SetPaddingFiller(const void* pBytes, size_t nLength) {
  m_nSendFiller = std::min(nLength, sizeof m_abSendFiller);
  std::memcpy(m_abSendFiller, pBytes, m_nSendFiller);
}

BOOL CTypedMessage::PaddingStartsWith(const void* pBytes, size_t nLength) const {
  return nLength <= m_nFiller && std::memcmp(m_abFiller, pBytes, nLength) == 0 ? TRUE : FALSE;
}

void CTypedMessage::ClearTables() {
  m_nFiller = 0;
  for (int i = 0; i < m_limits.nFlags; ++i) m_pFlags[i] = 0;
  for (int i = 0; i < m_limits.nNumbers; ++i) m_pNumbers[i] = 0;
  m_strings.Empty();
  m_strings.SetCount(static_cast<size_t>(m_limits.nStrings));
  for (int i = 0; i < m_limits.nLists; ++i) m_pLists[i].Empty();
  for (int i = 0; i < m_limits.nArrays; ++i) m_pArrays[i].Empty();
}

BOOL CTypedMessage::Parse() {
  ClearTables();
  m_arrFaults.clear();
  m_nFieldsRead = 0;
  m_bWideLists = FALSE;
  bool bOk;
  if (m_nUsed < kHeaderBytes) {
    m_arrFaults.push_back(FormatText(u"Invalid msg size ....: %d, received %d", 0, m_nUsed));
    bOk = false;
  } else {
    bOk = CheckHeader(m_nUsed, false) != FALSE;
    m_bWideLists = (Le32(m_pBuffer + 8) & FLAG_WIDE_LISTS) ? TRUE : FALSE;
  }
  if (bOk && m_nUndeciphered) {
    m_arrFaults.push_back(FormatText(u"Undeciphered bytes ..: %u", m_nUndeciphered));
    bOk = false;
  }
  bOk = bOk && WalkRecords(false) && WalkRecords(true);
  if (!bOk) {
    Dump(u"Error Pre-analyzing Received Message", true);
    ClearTables();
    return FALSE;
  }
  return TRUE;
}

int CTypedMessage::IdLimit(DWORD dwType) const {
  switch (dwType) {
    case FIELD_FLAG: return m_limits.nFlags;
    case FIELD_STRING: return m_limits.nStrings;
    case FIELD_STRING_LIST: return m_limits.nLists;
    case FIELD_NUMBER: return m_limits.nNumbers;
    case FIELD_NUMBER_ARRAY: return m_limits.nArrays;
    default: return -1;  // any identifier
  }
}

bool CTypedMessage::WalkRecords(bool bStore) {
  size_t nOffset = kHeaderBytes;
  m_nFieldsRead = 0;
  while (nOffset < m_nUsed) {
    ++m_nFieldsRead;
    if (m_nUsed - nOffset < kRecordHeaderBytes) {
      m_arrFaults.push_back(FormatText(u"Buffer offset .......: %u", nOffset + kRecordHeaderBytes));
      m_arrFaults.push_back(FormatText(u"Invalid offset, max .: %u", m_nUsed));
      return false;
    }
    const BYTE* pRecord = m_pBuffer + nOffset;
    const LONG nId = static_cast<LONG>(Le32(pRecord));
    const DWORD dwType = Le32(pRecord + 4);
    const DWORD dwLength = Le32(pRecord + 12);
    const std::uint64_t nNext = static_cast<std::uint64_t>(nOffset) + kRecordHeaderBytes + dwLength;
    if (dwType > FIELD_PADDING) {
      m_arrFaults.push_back(FormatText(u"Buffer offset .......: %u", nOffset));
      m_arrFaults.push_back(FormatText(u"Invalid field type ..: %u", dwType));
      return false;
    }
    const int nLimit = IdLimit(dwType);
    if (nLimit >= 0 && (nId < 0 || nId >= nLimit)) return false;
    if (nNext > m_nUsed) {
      m_arrFaults.push_back(FormatText(u"Buffer offset .......: %u", nNext));
      m_arrFaults.push_back(FormatText(u"Invalid offset, max .: %u", m_nUsed));
      return false;
    }
    if (bStore && !StoreRecord(static_cast<DWORD>(nId), dwType, pRecord + kRecordHeaderBytes, dwLength)) {
      return false;
    }
    nOffset = static_cast<size_t>(nNext);
  }
  if (nOffset != m_nUsed) {
    m_arrFaults.push_back(FormatText(u"Buffer offset .......: %u", nOffset));
    m_arrFaults.push_back(FormatText(u"Invalid offset, end .: %u", m_nUsed));
    return false;
  }
  return true;
}

bool CTypedMessage::StoreRecord(DWORD dwId, DWORD dwType, const BYTE* pData, size_t nLength) {
  switch (dwType) {
    case FIELD_FLAG:
      m_pFlags[dwId] = LeValue(pData, nLength);
      return true;
    case FIELD_NUMBER:
      m_pNumbers[dwId] = LeValue(pData, nLength);
      return true;
    case FIELD_STRING: {
      const void* pZero = std::memchr(pData, 0, nLength);
      const size_t n = pZero ? static_cast<size_t>(static_cast<const BYTE*>(pZero) - pData) : nLength;
      CWideText& text = m_strings.At(dwId);
      char16_t* p = text.Prepare(n);
      if (!p) return false;
      text.SetLength(Utf8ToWideBuffer(std::string_view(reinterpret_cast<const char*>(pData), n), p, n));
      return true;
    }
    case FIELD_STRING_LIST:
      return StoreStringList(m_pLists[dwId], pData, nLength);
    case FIELD_NUMBER_ARRAY: {
      CIntVector& vec = m_pArrays[dwId];
      if (!vec.SetCount(nLength / 4)) return false;
      for (size_t i = 0; i < nLength / 4; ++i) vec.SetAt(i, Le32(pData + 4 * i));
      return true;
    }
    case FIELD_PADDING:
      // Only the start of the filler is kept, for PaddingStartsWith.
      m_nFiller = std::min(nLength, sizeof m_abFiller);
      std::memcpy(m_abFiller, pData, m_nFiller);
      return true;
    default:
      return true;  // binary data: nothing kept
  }
}

bool CTypedMessage::StoreStringList(CWideTextTable& table, const BYTE* pData, size_t nLength) {
  if (!m_bWideLists) {
    // Items end in a zero byte; an empty item ends the list; the last item
    // of a list cut short ends at the record's end.
    auto itemEnd = [pData, nLength](size_t i) {
      const void* pZero = std::memchr(pData + i, 0, nLength - i);
      return pZero ? static_cast<size_t>(static_cast<const BYTE*>(pZero) - pData) : nLength;
    };
    size_t nCount = 0;
    for (size_t i = 0; i < nLength && pData[i] != 0; i = itemEnd(i) + 1) ++nCount;
    if (!table.SetCount(nCount)) return false;
    size_t k = 0;
    for (size_t i = 0; i < nLength && pData[i] != 0; i = itemEnd(i) + 1) {
      const size_t j = itemEnd(i);
      CWideText& item = table.At(k++);
      if (j - i == 1 && pData[i] == 0xFF) continue;  // stands for an empty item
      char16_t* p = item.Prepare(j - i);
      if (!p) return false;
      item.SetLength(
          Utf8ToWideBuffer(std::string_view(reinterpret_cast<const char*>(pData + i), j - i), p, j - i));
    }
    return true;
  }
  // UTF-16 items end in a zero unit; a trailing odd byte is not read.
  const size_t nUnits = nLength / 2;
  auto unit = [pData](size_t i) { return static_cast<char16_t>(pData[2 * i] | pData[2 * i + 1] << 8); };
  auto itemEnd = [&unit, nUnits](size_t i) {
    while (i < nUnits && unit(i) != 0) ++i;
    return i;
  };
  size_t nCount = 0;
  for (size_t i = 0; i < nUnits && unit(i) != 0; i = itemEnd(i) + 1) ++nCount;
  if (!table.SetCount(nCount)) return false;
  size_t k = 0;
  for (size_t i = 0; i < nUnits && unit(i) != 0; i = itemEnd(i) + 1) {
    const size_t j = itemEnd(i);
    CWideText& item = table.At(k++);
    if (j - i == 1 && unit(i) == 0x00FF) continue;
    char16_t* p = item.Prepare(j - i);
    if (!p) return false;
    for (size_t u = i; u < j; ++u) p[u - i] = unit(u);
    item.SetLength(j - i);
  }
  return true;
}

DWORD CTypedMessage::GetFlag(int nId) const {
  return nId >= 0 && nId < m_limits.nFlags ? m_pFlags[nId] : 0;
}

DWORD CTypedMessage::GetNumber(int nId) const {
  return nId >= 0 && nId < m_limits.nNumbers ? m_pNumbers[nId] : 0;
}

CString CTypedMessage::GetString(int nId) const {
  return nId >= 0 ? m_strings.GetAt(static_cast<size_t>(nId)).ToString() : CString();
}

const CWideTextTable& CTypedMessage::GetStringTable(int nId) const {
  static const CWideTextTable s_empty;
  return nId >= 0 && nId < m_limits.nLists ? m_pLists[nId] : s_empty;
}

void CTypedMessage::GetStringList(int nId, CStringArray& arrItems) const {
  const CWideTextTable& table = GetStringTable(nId);
  arrItems.clear();
  arrItems.reserve(table.GetCount());
  for (size_t i = 0; i < table.GetCount(); ++i) arrItems.push_back(table.GetAt(i).ToString());
}

const CIntVector& CTypedMessage::GetNumberArray(int nId) const {
  static const CIntVector s_empty;
  return nId >= 0 && nId < m_limits.nArrays ? m_pArrays[nId] : s_empty;
}

std::vector<BYTE> CTypedMessage::GetBytes(int nId) const {
  const CIntVector& vec = GetNumberArray(nId);
  if (vec.GetCount() == 0) return {};
  const LONG nClaimed = static_cast<LONG>(vec.GetAt(0));
  if (nClaimed <= 0) return {};
  const size_t nLength = std::min(static_cast<size_t>(nClaimed), 4 * (vec.GetCount() - 1));
  std::vector<BYTE> bytes(nLength);
  for (size_t i = 0; i < nLength; ++i) bytes[i] = static_cast<BYTE>(vec.GetAt(1 + i / 4) >> (8 * (i % 4)));
  return bytes;
}

void CTypedMessage::PrepareSessionSchedules(CAgentSocket& socket, const CString& strSending,
                                            const CString& strReceiving, const CExpected* pMessages,
                                            size_t nMessages) {
  CAgentSocket::CPrepared aPrepared[CAgentSocket::kMaxPrepared];
  int n = 0;
  for (size_t i = 0; i < nMessages && n < CAgentSocket::kMaxPrepared; ++i) {
    const DWORD dwSize = CMessageSizes::Get().Last(pMessages[i].bSending, pMessages[i].dwOpCode);
    if (dwSize != 0) aPrepared[n++] = {pMessages[i].bSending, dwSize, pMessages[i].dwOpCode};
  }
  if (n == 0) {
    socket.DropSchedules();
    return;
  }
  // The texts as the socket holds them (UTF-8), wiped after use.
  auto narrow = [](const CString& strText) {
    std::string text(static_cast<size_t>(strText.GetLength()) * 4, '\0');
    text.resize(WideToUtf8Buffer(strText.Str(), text.data(), text.size()));
    return text;
  };
  std::string sending = narrow(strSending), receiving = narrow(strReceiving);
  CBlowfish* apCiphers[CAgentSocket::kMaxPrepared];
  n = socket.PrepareSlots(aPrepared, n, sending, receiving, apCiphers);
  std::optional<CMessageKey> keys[CAgentSocket::kMaxPrepared];
  CBlowfish::CKey aKeys[CAgentSocket::kMaxPrepared];
  for (int i = 0; i < n; ++i) {
    keys[i].emplace(aPrepared[i].dwSize, aPrepared[i].dwOpCode, aPrepared[i].bSending ? sending : receiving, true);
    aKeys[i] = {keys[i]->Data(), keys[i]->Length()};
  }
  CBlowfish::SetKeys(apCiphers, aKeys, n);
  SecureZero(sending.data(), sending.size());
  SecureZero(receiving.data(), receiving.size());
}

BOOL CTypedMessage::Transact(CAgentSocket& socket, CString& strError) {
  CWideText error;
  BOOL bOk = Send(socket, error) && Receive(socket, error);
  strError = error.ToString();
  return bOk;
}

void CTypedMessage::Dump(LPCTSTR pszTitle, bool bParsed) {
  CLogFile& log = GetMainLog();
  const CString strTitle(pszTitle);
  log.Trace(4, u"%s", strTitle);
  for (const CString& strLine : m_arrFaults) log.Trace(4, u"  %s", strLine);
  log.Trace(4, u"  Buffer address ..: %08X", static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(m_pBuffer)));
  log.Trace(4, u"  Buffer used .....: %u", m_nUsed);
  if (bParsed) log.Trace(4, u"  Fields read .....: %u", m_nFieldsRead);
  log.Trace(4, u"  Socket ..........: %u", static_cast<unsigned>(m_nSocket));
  const bool bHeader = m_nUsed >= kHeaderBytes;
  log.Trace(4, u"  Header size .....: %u", bHeader ? Le32(m_pBuffer) : 0u);
  log.Trace(4, u"  Header encrypt ..: %u", bHeader ? Le32(m_pBuffer + 4) : 0u);
  log.Trace(4, u"  Header compress .: %u", bHeader ? Le32(m_pBuffer + 8) : 0u);
  log.Trace(4, u"  Header op code ..: %u", bHeader ? Le32(m_pBuffer + 12) : 0u);
  log.Trace(4, u"");
  log.WriteErrors(strTitle, CStringArray{u"Dropping message and closing connection."});
}
