// Helper processes: a program that does one kind of work for the caller in a
// process of its own, so that a fault inside it costs one request and not the
// caller.
//
// The helper's standard input is one end of a socket pair of sequenced
// packets (Windows: of a pipe of messages on this computer alone); the
// caller keeps the other. A request is one message and its
// answer is one message; a helper serves one request at a time, for as long
// as the caller keeps the socket open, and ends when it is closed. Standard
// output and error are the caller's.
//
// Caller side (CHelperProcess): the helper is started at the first request
// and again after it ended. Every wait for it has a time limit; a helper that
// does not answer in time, answers more than the caller takes, or breaks the
// socket is ended (SIGKILL; Windows: TerminateProcess) and collected, and
// that request fails. On Windows a program named without an extension is
// the ".exe" of that name.
//
// Helper side (ServeHelperRequests): reads each request, bounded in size,
// hands it to the handler and sends the answer back. The helper ends with the
// caller's process, and leaves no core dump (its requests may hold secrets).
//
// Threads: one CHelperProcess serves one thread at a time; distinct objects
// may be used on distinct threads at the same time.
#pragma once

#include <functional>
#include <vector>

#include "platform/CString.h"
#include "platform/Types.h"

class CHelperProcess {
 public:
  enum class Result {
    kOk,           // the answer is in the reply
    kStartFailed,  // the program could not be started; the last error says why
    kEnded,        // the helper ended, broke the socket or answered too much
    kTimedOut,     // no answer within the time limit; the helper was ended
  };

  explicit CHelperProcess(const CString& strProgram);
  // Closes the socket and ends the helper.
  ~CHelperProcess();
  CHelperProcess(const CHelperProcess&) = delete;
  CHelperProcess& operator=(const CHelperProcess&) = delete;

  // Sends one request (at most kMaxMessage bytes) and waits at most
  // dwTimeoutMs for the answer, which replaces reply; an answer longer than
  // nMaxReply bytes counts as kEnded. Starts the helper when none runs.
  Result Call(const BYTE* pRequest, size_t nRequest, std::vector<BYTE>& reply, size_t nMaxReply, DWORD dwTimeoutMs);
  // Ends the helper, if one runs; the next Call starts it again.
  void Stop();
  // The running helper's process id, 0 when none runs.
  int GetProcessId() const { return m_pid > 0 ? m_pid : 0; }

  static constexpr size_t kMaxMessage = 65536;

 private:
  BOOL Start();
  void HoldToCallersProcessor();

  CString m_strProgram;
  int m_fd = -1;
  int m_pid = -1;
  // Windows: the caller's end of the pipe, the helper's process and job.
  NativeHandle m_hPipe = kInvalidNativeHandle;
  NativeHandle m_hProcess = kInvalidNativeHandle;
  NativeHandle m_hJob = kInvalidNativeHandle;
  DWORD m_dwReceiveLimitMs = 0;  // the socket's receive time limit, 0 for none set
  int m_nCpu = -1;                // Linux: the processor the helper is held to, -1 for none
};

// The helper's side: serves requests of at most nMaxRequest bytes on the
// standard input until the caller closes it. The handler fills the answer
// and returns false for a request it cannot read, which ends the helper.
// Each request's bytes are wiped once answered. Returns the exit status: 0
// when the caller closed the socket, 2 when the standard input is no such
// socket, 3 when a request was refused.
int ServeHelperRequests(size_t nMaxRequest,
                        const std::function<bool(const BYTE* pRequest, size_t nRequest, std::vector<BYTE>& reply)>& handler);
