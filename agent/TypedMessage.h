// CTypedMessage: one message of the agent protocol, built field by field,
// sent (optionally enciphered), received, validated, deciphered and parsed
// into per-type tables. CAgentMessage gives it the protocol's table sizes,
// its field names and its error reporting.
//
// Wire format, all integers 32-bit little-endian:
//
//   header   size (signed, header included), encryption, flags, opcode
//   records  id, type, reserved, length, then length data bytes
//
// Records follow each other from offset 16 to size. The sender pads the data
// of every field with zeros to a multiple of 4 and counts the padding in
// length. Enciphered messages end in a padding record that makes the body a
// whole number of 8-byte blocks; the body is Blowfish-CBC (CBlowfish) under
// the message key text "%08X-%08X" of the header's size and opcode, extended
// by "-" and the connection's session text in ENCRYPT_SESSION.
//
// Received input comes from the network: nothing outside the bytes received
// is read, a length from the peer never makes the buffer grow beyond the
// bytes that actually arrive, and every value is read within its record.
// Buffers and tables are wiped when released, since messages carry
// passwords and keys.
//
// Thread safety: an object belongs to the thread of its agent session. The
// key schedules of header-only keys (modes 2, and 3 without a session text)
// are made once and shared by all threads; they derive from clear header
// fields only. Schedules with a session text are made per message, or ahead
// of it on its connection (CAgentSocket), and wiped once used.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "agent/AgentFields.h"
#include "agent/WideText.h"
#include "platform/CString.h"
#include "platform/Types.h"

class CAgentSocket;

class CTypedMessage {
 public:
  static constexpr size_t kHeaderBytes = 16;
  static constexpr size_t kRecordHeaderBytes = 16;
  static constexpr size_t kBuiltInBytes = 8000;
  // Smallest and largest size a received header may give.
  static constexpr LONG kMinMessageBytes = 16;
  static constexpr LONG kMaxMessageBytes = 104857600;

  virtual ~CTypedMessage();
  CTypedMessage(const CTypedMessage&) = delete;
  CTypedMessage& operator=(const CTypedMessage&) = delete;

  // Formats a communication error, keeps the thread's last socket error and
  // its text, and logs them.
  template <typename... Args>
  void ReportError(LPCTSTR pszFormat, const Args&... args) {
    const CFormatArg a[] = {CFormatArg(args)..., CFormatArg(0)};
    ReportErrorV(pszFormat, a, sizeof...(Args));
  }
  virtual void ReportErrorV(LPCTSTR pszFormat, const CFormatArg* pArgs, size_t nArgs) = 0;
  virtual CString FieldName(DWORD dwType, DWORD dwId) const = 0;
  virtual CString FieldNameByKey(DWORD dwKey) const = 0;
  virtual int GetErrorCode() const = 0;
  virtual CString GetErrorText() const = 0;

  // Starts a new request: back to the built-in buffer (an owned block is
  // wiped and freed), header {0, current mode, 0, dwOpCode}.
  void Reset(DWORD dwOpCode);
  void SetOpCode(DWORD dwOpCode);
  // The mode for this and later requests (see Send for how it is mapped).
  void SetEncryption(int nMode);
  int GetEncryption() const { return m_nEncryption; }

  // Appends one record, its data padded with zeros to a multiple of 4.
  // Returns the new used length, or 0 when the message would grow past the
  // largest size a peer accepts or memory ran out; the message then refuses
  // to be sent.
  size_t AddField(DWORD dwId, DWORD dwType, DWORD dwReserved, const void* pData, size_t nLength);
  size_t AddNumber(DWORD dwId, DWORD dwValue);
  // The text in UTF-8 and its zero byte.
  size_t AddString(DWORD dwId, const CString& strText);
  // Each item in UTF-8 and a zero byte (an empty item as FF 00), then one
  // more zero byte.
  size_t AddStringList(DWORD dwId, const CStringArray& arrItems);
  size_t AddNumberArray(DWORD dwId, const CIntVector& vec);
  // A byte block: a number array of its length in bytes, then the bytes four
  // to an integer, little-endian, the last integer zero-filled.
  size_t AddBytes(DWORD dwId, const void* pBytes, size_t nLength);

  // Sends the request. The requested mode is mapped first: ENCRYPT_NONE and
  // ENCRYPT_INVERT become ENCRYPT_BLOWFISH, ENCRYPT_PLAIN and above become
  // ENCRYPT_NONE, and ENCRYPT_SESSION falls back to ENCRYPT_BLOWFISH when the
  // connection has no session text for sending. TRUE when every byte was
  // written; the error text stays empty (failures are logged).
  BOOL Send(CAgentSocket& socket, CWideText& error);
  // What Send does before it writes: the mode mapped, the padding record
  // added, the size set and the body enciphered. Send after Seal only
  // writes; nothing may be added in between (Reset starts anew).
  void Seal(CAgentSocket& socket);
  // Receives one whole message, checks its header, deciphers and parses it.
  // TRUE when it is valid. Only a failed peek for the header hands an error
  // text back; every other failure is in the main log. After FALSE the
  // caller closes the connection.
  BOOL Receive(CAgentSocket& socket, CWideText& error);
  // Send, then Receive.
  BOOL Transact(CAgentSocket& socket, CString& strError);

  // Makes ahead, side by side, the key schedules of up to four session
  // messages expected on the connection (see CAgentSocket), each under the
  // text of its direction: the size each will have is taken to be the size
  // of the last message of its direction and op code in this process; one
  // not seen yet is left out. Meant for a wait on the peer.
  struct CExpected {
    bool bSending;
    DWORD dwOpCode;
  };
  static void PrepareSessionSchedules(CAgentSocket& socket, const CString& strSending, const CString& strReceiving,
                                      const CExpected* pMessages, size_t nMessages);
  // The largest message Receive takes (at most kMaxMessageBytes, the
  // default). A header that announces more is refused as an unlikely size
  // before any of the body is read.
  void SetMaxReceiveBytes(LONG nMax) { m_nMaxReceive = std::min(nMax, kMaxMessageBytes); }

  // The filler of the padding record of the next Send (at most 8 bytes; the
  // rest of the filler stays zero). Reset clears it. A receiver skips the
  // padding record whatever it holds, so its filler can carry a mark that
  // only peers who know it read.
  void SetPaddingFiller(const void* pBytes, size_t nLength);
  // TRUE when the last message received had a padding record whose filler
  // starts with these bytes.
  BOOL PaddingStartsWith(const void* pBytes, size_t nLength) const;
  // Parses the received message in the buffer into the tables.
  BOOL Parse();

  // The received values; 0 or empty for a field that was not in the message.
  DWORD GetFlag(int nId) const;
  DWORD GetNumber(int nId) const;
  CString GetString(int nId) const;
  void GetStringList(int nId, CStringArray& arrItems) const;
  const CWideTextTable& GetStringTable(int nId) const;
  const CIntVector& GetNumberArray(int nId) const;
  // The bytes of a byte block: the length its first integer gives, but never
  // more than the integers after it hold.
  std::vector<BYTE> GetBytes(int nId) const;

  // The message as it stands in the buffer: the request being built, the
  // request as sent (padded and enciphered), or the message received.
  const BYTE* GetBuffer() const { return m_pBuffer; }
  size_t GetUsed() const { return m_nUsed; }
  size_t GetCapacity() const { return m_nCapacity; }
  BOOL IsWideLists() const { return m_bWideLists; }
  // Lines that described the last rejected message.
  const CStringArray& GetFaults() const { return m_arrFaults; }

 protected:
  // The number of identifiers accepted for types 0, 2, 3, 4 and 5.
  CTypedMessage(int nFlags, int nStrings, int nLists, int nNumbers, int nArrays);

 private:
  struct Limits {
    int nFlags, nStrings, nLists, nNumbers, nArrays;
  };

  // Room for a record of nLength data bytes (a multiple of 4); returns its
  // data, or null (see AddField).
  BYTE* AppendRecord(DWORD dwId, DWORD dwType, DWORD dwReserved, size_t nLength);
  // Grows the buffer to nCapacity, keeping the used bytes.
  bool Grow(size_t nCapacity);
  // Wipes the used bytes; an owned block is freed and the built-in buffer
  // taken again.
  void ReleaseBuffer();
  BOOL ReadMessage(CAgentSocket& socket, LONG nSize);
  BOOL CheckHeader(size_t nHave, bool bReceived);
  void ClearTables();
  bool WalkRecords(bool bStore);
  bool StoreRecord(DWORD dwId, DWORD dwType, const BYTE* pData, size_t nLength);
  bool StoreStringList(CWideTextTable& table, const BYTE* pData, size_t nLength);
  void Dump(LPCTSTR pszTitle, bool bParsed);
  int IdLimit(DWORD dwType) const;

  Limits m_limits;
  LONG m_nMaxReceive = kMaxMessageBytes;
  BYTE m_abSendFiller[8] = {};
  size_t m_nSendFiller = 0;
  BYTE m_abFiller[8] = {};
  size_t m_nFiller = 0;
  BYTE* m_pBuffer;
  size_t m_nCapacity = kBuiltInBytes;
  size_t m_nUsed = 0;
  std::unique_ptr<BYTE[]> m_pHeap;  // the owned block, when m_pBuffer is not the built-in one
  bool m_bBuildFailed = false;
  bool m_bSealed = false;
  int m_nEncryption = ENCRYPT_NONE;
  BOOL m_bWideLists = FALSE;
  size_t m_nReceived = 0;
  size_t m_nUndeciphered = 0;
  NativeHandle m_nSocket = kInvalidNativeHandle;
  size_t m_nFieldsRead = 0;
  CStringArray m_arrFaults;
  std::unique_ptr<DWORD[]> m_pFlags;
  std::unique_ptr<DWORD[]> m_pNumbers;
  CWideTextTable m_strings;
  std::unique_ptr<CWideTextTable[]> m_pLists;
  std::unique_ptr<CIntVector[]> m_pArrays;
  BYTE m_abBuiltIn[kBuiltInBytes];
};
