// The notification packet as a password-filter client builds it, and the
// controller's reply as the client reads it.
//
// A request carries the account and the password in fields of text lines
// ("@USERNAME alice"), in Windows-1252, the clients' code page, enciphered
// inside the 4132-byte packet (listener/NotificationPacket.h). A value that
// Windows-1252 cannot hold is refused, never sent as something else; so is
// one that holds a line feed, which would start a field of its own.
//
// Every copy of the password that this code makes is wiped before its
// storage is given up; the caller wipes its own.
#pragma once

#include "listener/NotificationPacket.h"
#include "platform/CString.h"
#include "platform/Types.h"

// The fields of one request. The destructor wipes the password.
struct CNotifyRequest {
  CString strUserName;  // @USERNAME: the account (required)
  CString strSystem;    // @SYSTEM: its domain or machine (required)
  CString strPassword;  // @PASSWORD: the new password
  BOOL bPassword = TRUE;  // FALSE: no @PASSWORD line at all
  CString strTimestamp;   // @TIMESTAMP: the client's time of the change
  CString strHostName;    // @HOSTNAME: the reporting host
  CString strHostType;    // @HOSTTYPE: its kind ("Windows", "Linux", "DC")
  CString strHostUser;    // @HOSTUSER: the account the client reports under
  BOOL bChange = TRUE;    // @CHANGE 1 (a change by the user) or 0 (a set)
  // PACKET_OLD_PASSWORD (0x40), PACKET_NEW_PASSWORD (0x10), PACKET_FORWARD
  // (0x08), PACKET_TEST_MODE (0x20), or'ed.
  DWORD dwFlags = 0;

  CNotifyRequest() = default;
  CNotifyRequest(const CNotifyRequest&) = default;
  CNotifyRequest& operator=(const CNotifyRequest&) = default;
  ~CNotifyRequest() { strPassword.Wipe(); }
};

// Builds the request packet into packet (PACKET_SIZE bytes), stamped with
// the current time. FALSE with the reason in strError when a required field
// is empty, a value cannot be held in Windows-1252 or holds a line feed
// (the reason names the field, never shows the password), or the fields do
// not fit the body. The packet's body is enciphered; the caller wipes the
// packet once sent all the same.
BOOL BuildRequestPacket(const CNotifyRequest& request, BYTE* packet, CString& strError);

// The controller's answer.
struct CNotifyReply {
  BOOL bAccepted = FALSE;  // flags 3; FALSE: rejected (flags 5)
  CString strText;         // "OK", or the reason of the rejection
};

// Reads a reply packet (PACKET_SIZE bytes). FALSE with the reason in
// strError when its magic words, checksum or flags are not those of a
// reply.
BOOL ReadReplyPacket(const BYTE* packet, CNotifyReply& reply, CString& strError);
