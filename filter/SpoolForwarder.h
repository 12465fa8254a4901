// The client service's work: the changes of the spool (filter/ChangeSpool.h)
// forwarded to the controllers, oldest first, each as a forward request
// (0x08, @CHANGE 1 for a change by the user, 0 for a set), and removed from
// the spool once a controller accepted it.
//
// A pass stops at the first change no controller answered, so that the
// changes of one account reach the controllers in the order they were
// made; the next pass starts again with that change. A change a controller
// refuses is logged and dropped (asking again would get the same answer);
// an entry that cannot be read or unsealed is set aside and logged. With
// group rules the account's groups are read from the directory first; a
// change waits while they cannot be read, and is dropped when the account
// is no longer in the directory.
//
// A change can reach a controller twice: when the service ends after the
// controller accepted it and before the entry is removed, the next pass
// sends it again. It is never lost: the entry stays until a controller has
// accepted it.
//
// Thread safety: one pass at a time per spool.
#pragma once

#include <functional>

#include "filter/ChangeSpool.h"
#include "filter/FilterSettings.h"
#include "platform/CString.h"

struct CForwardPass {
  int nForwarded = 0;   // accepted by a controller and removed
  int nDropped = 0;     // refused by a controller, or unreadable
  bool bStalled = false;  // stopped at a change no controller answered (strReason says why)
  CString strReason;
};

// Writes one line of the client's log (and the console's, in the console).
using ClientLogWriter = std::function<void(const CString&)>;

// One pass over the spool with the settings of the moment; bStop is looked
// at between two changes.
CForwardPass ForwardSpooledChanges(const CFilterSettings& settings, const ClientLogWriter& log,
                                   const std::function<bool()>& bStop);
