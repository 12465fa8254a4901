// One request of the Windows client to the controllers of its configuration:
// the filter's new-password check (0x10) and the service's forward of a
// change (0x08). The controllers are tried in their order, starting with the
// one that answered last, until one answers or the whole time given is up,
// however many controllers that leaves untried.
#pragma once

#include "filter/FilterSettings.h"
#include "platform/CString.h"

// The request's fields. The destructor wipes the password.
struct CClientRequest {
  CString strUserName;
  CString strSystem;
  CString strPassword;
  CString strTimestamp;
  BOOL bChange = TRUE;  // @CHANGE 1, or 0 for a set
  DWORD dwFlags = 0;    // PACKET_NEW_PASSWORD or PACKET_FORWARD

  CClientRequest() = default;
  CClientRequest(const CClientRequest&) = delete;
  CClientRequest& operator=(const CClientRequest&) = delete;
  ~CClientRequest() { strPassword.Wipe(); }
};

enum class RequestOutcome {
  kAccepted,    // strText: the controller's text
  kRejected,    // strText: the controller's reason
  kUnanswered,  // strText: why no controller answered, one reason per controller tried
};

// Sends the request within dwTotalMs. strController names the controller
// that answered ("10.0.0.5:7260").
RequestOutcome SendToControllers(const CFilterSettings& settings, const CClientRequest& request, DWORD dwTotalMs,
                                 CString& strText, CString& strController);
