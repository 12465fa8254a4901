// A sealed, append-only journal: the durable form of a state that changes a
// record at a time (the retry list, a client's queue of forwards).
//
// The owner keeps its state in memory and writes every change as one record
// (an opaque byte string: "put entry 17 = ...", "entry 17 done"). Append
// returns once the record is on the disk, so a change the owner has
// acknowledged survives a kill of the process at any moment. At start, Open
// hands back every record in the order appended and the owner replays them.
// The cost of a change is the record alone, whatever the size of the state;
// when the file has grown well beyond the live state, the owner writes the
// live state afresh with Rewrite (compaction), which replaces the file in one
// step, so that a kill during it leaves the old journal or the new one.
//
// The file: a header (the magic "KORJRNL1", a random file identity and a
// sealed empty block that proves the key), then the records, each a 4-byte
// little-endian length and a block sealed with AES-256-GCM (platform/Seal.h)
// whose associated data are the header and the record's number. A record
// copied from another journal, moved, or dropped from the middle therefore
// does not open; nothing of a block that does not open is ever handed out.
//
// Damage: a record cut short at the end of the file (a write that a crash
// or a full disk interrupted) is a torn tail: Open drops it from the file and
// says so in its report. A record that does not open before the end, or a
// header that is not this key's, is damage: the file is moved aside (never
// overwritten), the records before the damage are kept in a new file, and
// the report says where the old one went.
//
// Thread safety: none of its own; one owner serialises every call. The file
// is held exclusively while open (platform/DurableFile.h); Read may look at
// it from another process meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/CString.h"
#include "platform/DurableFile.h"
#include "platform/Seal.h"

class CJournal {
 public:
  // Records larger than this are refused (the owner's records are small).
  static constexpr size_t kMaxRecordBytes = size_t{16} << 20;

  CJournal(const CString& strPath, const CSealKey& key);
  ~CJournal();
  CJournal(const CJournal&) = delete;
  CJournal& operator=(const CJournal&) = delete;

  // Opens the journal, creating an empty one when there is none, and fills
  // records with what it holds. strReport is empty when the file was whole,
  // else it says what was dropped or set aside. FALSE with the reason in
  // strError when the file cannot be opened or written at all; the journal
  // is then closed and Append fails.
  BOOL Open(std::vector<std::string>& records, CString& strReport, CString& strError);
  bool IsOpen() const { return m_file.IsOpen(); }

  // Appends one record and flushes it to the disk. FALSE with the reason
  // when it is not kept (the file is then as it was before the call).
  // bFlush false: the record reaches the disk with the next flushed one; a
  // crash before may lose it (for records whose loss only repeats work).
  BOOL Append(const std::string& record, CString& strError, bool bFlush = true);

  // Replaces the journal with these records alone. FALSE with the reason
  // when the new file could not be written; the old one then stays in use.
  BOOL Rewrite(const std::vector<std::string>& records, CString& strError);

  // Records in the file (those of the last Open or Rewrite and those
  // appended since), and its size: for the owner's choice of when to compact.
  size_t GetRecordCount() const { return m_nRecords; }
  std::uint64_t GetFileBytes() const { return m_file.GetSize(); }
  const CString& GetPath() const { return m_strPath; }

  // Reads a journal without changing it (a torn tail or damage is reported
  // in strReport, and the records before it returned). 1 when read, 0 when
  // there is no file, -1 with the reason when it cannot be read.
  static int Read(const CString& strPath, const CSealKey& key, std::vector<std::string>& records, CString& strReport);

 private:
  CString m_strPath;
  CSealKey m_key;
  CDurableFile m_file;
  std::string m_header;  // the file's header bytes, the associated data of its records
  size_t m_nRecords = 0;
};
