// The agent protocol's vocabulary: field types, encryption modes, op codes,
// the identifiers of the fields the controller uses, and the table of field
// names.
#pragma once

#include "platform/CString.h"
#include "platform/Types.h"

// Field types of a record.
enum : DWORD {
  FIELD_FLAG = 0,
  FIELD_BINARY = 1,
  FIELD_STRING = 2,
  FIELD_STRING_LIST = 3,
  FIELD_NUMBER = 4,
  FIELD_NUMBER_ARRAY = 5,
  FIELD_PADDING = 6,
};

// Encryption modes of the header. ENCRYPT_PLAIN is only asked for by a
// sender: the message then goes out with ENCRYPT_NONE.
enum : int {
  ENCRYPT_NONE = 0,
  ENCRYPT_INVERT = 1,
  ENCRYPT_BLOWFISH = 2,
  ENCRYPT_SESSION = 3,
  ENCRYPT_PLAIN = 4,
};

// Header flags: bits 0 to 27 would name a compression method (none is
// defined); bit 31 marks string lists in UTF-16.
constexpr DWORD FLAG_COMPRESSION_MASK = 0x0FFFFFFF;
constexpr DWORD FLAG_WIDE_LISTS = 0x80000000;

// Op codes the controller sends.
enum : DWORD {
  OP_EXECUTE_SCRIPT = 15,
  OP_SEND_SCRIPT = 16,
  OP_GET_PLATFORM = 22,
  OP_AUTH_CHALLENGE = 24,
  OP_AUTH_RESPONSE = 25,
};

// Identifiers of the fields the controller uses, by type.
enum : int {
  STRING_ERROR = 7,
  STRING_DOS_FILE_ERRORS = 8,
  STRING_DOS_FILE_INPUT = 9,
  STRING_DOS_FILE_OUTPUT = 10,
  STRING_SCRIPT_FILE_ERRORS = 11,
  STRING_SCRIPT_FILE_INPUT = 12,
  STRING_SCRIPT_FILE_OUTPUT = 13,
};
enum : int {
  LIST_DOS_ERRORS = 1,
  LIST_DOS_INPUT = 2,
  LIST_DOS_OUTPUT = 3,
  LIST_SCRIPT_ERRORS = 8,
  LIST_SCRIPT_INPUT = 9,
  LIST_SCRIPT_OUTPUT = 10,
};
enum : int {
  NUMBER_COUNT_1 = 3,
  NUMBER_COUNT_2 = 4,
  NUMBER_STATUS = 13,
  NUMBER_TYPE = 17,
  NUMBER_REPLY_TO_SENDER = 18,
};
enum : int {
  ARRAY_CHALLENGE = 5,
  ARRAY_KEY = 6,
  ARRAY_RESPONSE = 7,
};

// The lookup key of a field name.
constexpr DWORD AgentFieldKey(DWORD dwType, DWORD dwId) { return dwType * 65536 + dwId; }

// The name of a field by its key, or "<unknown>" for a key the vocabulary
// does not name. The table is built on first use and only read afterwards.
LPCTSTR AgentFieldName(DWORD dwKey);
