// Helper processes are not started on this side yet: every call reports a
// failed start (ERROR_NOT_SUPPORTED), and a helper program refuses to serve.
#include "platform/HelperProcess.h"

#include "platform/Error.h"

CHelperProcess::CHelperProcess(const CString& strProgram) : m_strProgram(strProgram) {}

CHelperProcess::~CHelperProcess() { Stop(); }

CHelperProcess::Result CHelperProcess::Call(const BYTE* /*pRequest*/, size_t /*nRequest*/, std::vector<BYTE>& reply,
                                            size_t /*nMaxReply*/, DWORD /*dwTimeoutMs*/) {
  reply.clear();
  SetLastError(ERROR_NOT_SUPPORTED);
  return Result::kStartFailed;
}

void CHelperProcess::Stop() {}

BOOL CHelperProcess::Start() {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

int ServeHelperRequests(size_t /*nMaxRequest*/,
                        const std::function<bool(const BYTE* pRequest, size_t nRequest, std::vector<BYTE>& reply)>&
                        /*handler*/) {
  return 2;
}
