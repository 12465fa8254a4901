// Helper processes on Windows: the helper's standard input is its end of a
// pipe of messages (win32::MakeHelperPipe), its standard output and error
// copies of the caller's, and these three its only inherited handles. It
// runs in a process group and a job of its own, so that a Ctrl+C at the
// console is the caller's alone; it ends when the caller's end of the pipe
// closes, with the caller's process too.
#include "platform/HelperProcess.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/Error.h"
#include "platform/win32/ProcessWin32.h"
#include "platform/win32/Win32.h"

namespace {

void* Native(NativeHandle h) { return reinterpret_cast<void*>(h); }
NativeHandle FromNative(void* p) { return reinterpret_cast<NativeHandle>(p); }

// The program's file: one named without an extension is its ".exe", as the
// system's loader takes a command.
CString ProgramFile(const CString& strProgram) {
  const int nSlash = std::max(strProgram.ReverseFind(u'\\'), strProgram.ReverseFind(u'/'));
  return strProgram.Find(u'.', nSlash + 1) >= 0 ? strProgram : strProgram + u".exe";
}

BOOL Fail(DWORD dwError) {
  SetLastError(dwError);
  return FALSE;
}

constexpr DWORD kWaitTimeout = 258;

bool HelperBrokePipe(DWORD dwError) { return dwError == ERROR_BROKEN_PIPE || dwError == ERROR_NO_DATA; }

}  // namespace

CHelperProcess::CHelperProcess(const CString& strProgram) : m_strProgram(strProgram) {}

CHelperProcess::~CHelperProcess() { Stop(); }

BOOL CHelperProcess::Start() {
  const CString strFile = ProgramFile(m_strProgram);
  if (!win32::IsExistingFile(strFile)) return Fail(ERROR_FILE_NOT_FOUND);
  void* hOwn = nullptr;
  void* ahStandard[3] = {nullptr, nullptr, nullptr};
  DWORD dwError = win32::MakeHelperPipe(static_cast<std::uint32_t>(kMaxMessage), &hOwn, &ahStandard[0]);
  if (dwError == 0) dwError = win32::CopyStandardForChild(1, &ahStandard[1]);
  if (dwError == 0) dwError = win32::CopyStandardForChild(2, &ahStandard[2]);
  win32::ChildProcess child;
  if (dwError == 0) {
    std::u16string line = u"\"" + strFile.Str() + u"\"";  // CreateProcessW may write into it
    dwError = win32::StartChild(strFile, line.data(), nullptr, ahStandard, true, &child);
  }
  // The helper holds its own copies now.
  for (void* h : ahStandard) {
    if (h) win32::CloseObject(h);
  }
  if (dwError != 0) {
    if (hOwn) win32::CloseObject(hOwn);
    return Fail(dwError);
  }
  m_hPipe = FromNative(hOwn);
  m_hProcess = FromNative(child.hProcess);
  m_hJob = child.hJob ? FromNative(child.hJob) : kInvalidNativeHandle;
  m_pid = static_cast<int>(win32::ProcessIdOfHandle(child.hProcess));
  if (m_pid <= 0) m_pid = 1;  // running, whatever its id
  return TRUE;
}

void CHelperProcess::Stop() {
  if (m_hPipe != kInvalidNativeHandle) win32::CloseObject(Native(m_hPipe));
  m_hPipe = kInvalidNativeHandle;
  if (m_hProcess != kInvalidNativeHandle) {
    win32::ChildProcess child;
    child.hProcess = Native(m_hProcess);
    child.hJob = m_hJob != kInvalidNativeHandle ? Native(m_hJob) : nullptr;
    win32::EndChildTree(child, 1);
    // Ending is asynchronous: collected once it is over.
    win32::WaitForObject(child.hProcess, 10000);
    win32::CloseObject(child.hProcess);
    if (child.hJob) win32::CloseObject(child.hJob);
  }
  m_hProcess = kInvalidNativeHandle;
  m_hJob = kInvalidNativeHandle;
  m_pid = -1;
}

CHelperProcess::Result CHelperProcess::Call(const BYTE* pRequest, size_t nRequest, std::vector<BYTE>& reply,
                                            size_t nMaxReply, DWORD dwTimeoutMs) {
  reply.clear();
  if (nRequest == 0 || nRequest > kMaxMessage || nMaxReply > kMaxMessage) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return Result::kStartFailed;
  }
  // A helper that ended since the last request is collected and started
  // again, so that its end costs no request that comes after it.
  if (m_hProcess != kInvalidNativeHandle && win32::WaitForObject(Native(m_hProcess), 0) == 0) Stop();
  if (m_hProcess == kInvalidNativeHandle && !Start()) return Result::kStartFailed;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
  auto left = [&]() -> DWORD {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return ms.count() > 0 ? static_cast<DWORD>(ms.count()) : 0;
  };
  DWORD dwError =
      win32::SendOnHelperPipe(Native(m_hPipe), pRequest, static_cast<std::uint32_t>(nRequest), left());
  if (HelperBrokePipe(dwError)) {
    Stop();
    if (!Start()) return Result::kStartFailed;
    dwError = win32::SendOnHelperPipe(Native(m_hPipe), pRequest, static_cast<std::uint32_t>(nRequest), left());
  }
  if (dwError == kWaitTimeout) {
    Stop();
    return Result::kTimedOut;
  }
  if (dwError != 0) {
    Stop();
    return Result::kEnded;
  }
  // One byte more than the caller takes, so that a longer answer shows.
  reply.resize(nMaxReply + 1);
  std::uint32_t nGot = 0;
  dwError = win32::ReceiveOnHelperPipe(Native(m_hPipe), reply.data(), static_cast<std::uint32_t>(reply.size()), &nGot,
                                       left());
  if (dwError == kWaitTimeout) {
    reply.clear();
    Stop();
    return Result::kTimedOut;
  }
  if (dwError != 0 || nGot == 0 || nGot > nMaxReply) {
    reply.clear();
    Stop();
    return Result::kEnded;
  }
  reply.resize(nGot);
  return Result::kOk;
}

int ServeHelperRequests(size_t nMaxRequest,
                        const std::function<bool(const BYTE*, size_t, std::vector<BYTE>&)>& handler) {
  void* hIn = win32::HelperPipeOfStandardInput();
  if (!hIn || nMaxRequest == 0 || nMaxRequest > CHelperProcess::kMaxMessage) return 2;
  // Requests may hold passwords: a fault ends the helper without a report.
  win32::EndQuietlyOnFaults();
  std::vector<BYTE> request(nMaxRequest + 1), reply;
  for (;;) {
    std::uint32_t nGot = 0;
    const DWORD dwError =
        win32::ReadHelperMessage(hIn, request.data(), static_cast<std::uint32_t>(request.size()), &nGot);
    if (HelperBrokePipe(dwError)) return 0;
    if (dwError != 0 || nGot == 0 || nGot > nMaxRequest) {
      SecureZero(request.data(), request.size());
      return 3;
    }
    const bool bOk = handler(request.data(), nGot, reply);
    SecureZero(request.data(), nGot);
    if (!bOk || reply.empty()) return 3;
    if (win32::WriteHelperMessage(hIn, reply.data(), static_cast<std::uint32_t>(reply.size())) != 0) return 0;
  }
}
