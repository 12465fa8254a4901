#include "filter/ControllerRequest.h"

RequestOutcome SendToControllers(const CFilterSettings& settings, const CClientRequest& /*request*/, DWORD /*dwTotalMs*/,
                                 CString& strText, CString& strController) {
  strController.Empty();
  if (settings.astrControllers.empty()) {
    strText = u"no controller is configured";
    return RequestOutcome::kUnanswered;
  }
  strText = u"this build cannot reach a controller yet";
  return RequestOutcome::kUnanswered;
}
