#include "platform/HelperProcess.h"

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/Error.h"
#include "platform/Text.h"
#include "platform/linux/SpawnSignals.h"

extern char** environ;

namespace {

BOOL FailWith(int err) {
  SetLastError(ErrnoToWin32(err));
  return FALSE;
}

// The helper's socket: the standard input, a socket of sequenced packets.
bool IsPacketSocket(int fd) {
  int type = 0;
  socklen_t n = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) == 0 && type == SOCK_SEQPACKET;
}

}  // namespace

CHelperProcess::CHelperProcess(const CString& strProgram) : m_strProgram(strProgram) {}

CHelperProcess::~CHelperProcess() { Stop(); }

BOOL CHelperProcess::Start() {
  std::string program = ToUtf8(m_strProgram);
  struct stat st {};
  if (stat(program.c_str(), &st) != 0) return FailWith(errno);
  if (!S_ISREG(st.st_mode) || access(program.c_str(), X_OK) != 0) return FailWith(EACCES);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return FailWith(errno);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The helper's end becomes its standard input (dup2 clears close-on-exec);
  // nothing else of the caller reaches it but the standard output and error.
  posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_setflags(&attributes, DefaultChildSignals(&attributes));
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return FailWith(rc);
  }
  m_fd = sv[0];
  m_pid = pid;
  m_dwReceiveLimitMs = 0;
  m_nCpu = -1;
  return TRUE;
}

void CHelperProcess::Stop() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  m_pid = -1;
}

namespace {

// The calling thread held to one processor while it waits for the helper,
// and given back the processors it had when it is done.
class CProcessorHold {
 public:
  explicit CProcessorHold(int nCpu) {
    if (nCpu < 0 || sched_getaffinity(0, sizeof m_had, &m_had) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(nCpu, &one);
    m_bHeld = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~CProcessorHold() {
    if (m_bHeld) sched_setaffinity(0, sizeof m_had, &m_had);
  }
  CProcessorHold(const CProcessorHold&) = delete;
  CProcessorHold& operator=(const CProcessorHold&) = delete;

 private:
  cpu_set_t m_had;
  bool m_bHeld = false;
};

}  // namespace

// The caller waits while the helper works, so the two never run at the same
// time: the helper is held to the processor the caller runs on, and the
// caller to it for the length of the call. The request then wakes the helper
// there and the answer wakes the caller there, instead of each waking a
// sleeping processor, which on a virtual machine costs more processor time
// than the round trip itself. Holding the helper costs a call only when the
// caller's processor changes; where the system refuses (a processor set that
// excludes it), both run where the scheduler puts them.
void CHelperProcess::HoldToCallersProcessor() {
  const int nCpu = sched_getcpu();
  if (nCpu < 0 || nCpu == m_nCpu || nCpu >= CPU_SETSIZE) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(nCpu, &set);
  m_nCpu = sched_setaffinity(m_pid, sizeof set, &set) == 0 ? nCpu : -1;
}

CHelperProcess::Result CHelperProcess::Call(const BYTE* pRequest, size_t nRequest, std::vector<BYTE>& reply,
                                            size_t nMaxReply, DWORD dwTimeoutMs) {
  reply.clear();
  if (nRequest == 0 || nRequest > kMaxMessage || nMaxReply > kMaxMessage) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return Result::kStartFailed;
  }
  if (m_pid <= 0 && !Start()) return Result::kStartFailed;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
  HoldToCallersProcessor();
  CProcessorHold hold(m_nCpu);
  auto send = [&] {
    ssize_t sent;
    do {
      sent = ::send(m_fd, pRequest, nRequest, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    return sent;
  };
  ssize_t sent = send();
  // A helper that ended since the last request has closed its end: it is
  // collected and started again, so that its end costs no request that
  // comes after it.
  if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) {
    Stop();
    if (!Start()) return Result::kStartFailed;
    HoldToCallersProcessor();
    sent = send();
  }
  if (sent != static_cast<ssize_t>(nRequest)) {
    Stop();
    return Result::kEnded;
  }
  // One byte more than the caller takes, so that a longer answer shows.
  reply.resize(nMaxReply + 1);
  // One blocking receive waits for the answer, bounded by the socket's
  // receive time limit. The limit is set again only when this call's is
  // shorter than the one set, so that a steady stream of calls with the same
  // limit costs no call for it; a limit that ran out with time left is set
  // to what is left.
  ssize_t got;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      reply.clear();
      Stop();
      return Result::kTimedOut;
    }
    const DWORD dwLeftMs = static_cast<DWORD>(left.count());
    if (m_dwReceiveLimitMs == 0 || dwLeftMs < m_dwReceiveLimitMs) {
      timeval tv{static_cast<time_t>(dwLeftMs / 1000), static_cast<suseconds_t>(dwLeftMs % 1000) * 1000};
      if (setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        reply.clear();
        Stop();
        return Result::kEnded;
      }
      m_dwReceiveLimitMs = dwLeftMs;
    }
    got = ::recv(m_fd, reply.data(), reply.size(), 0);
    if (got >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      m_dwReceiveLimitMs = 0;  // ran out: the deadline decides above
      continue;
    }
    break;
  }
  if (got <= 0 || static_cast<size_t>(got) > nMaxReply) {
    reply.clear();
    Stop();
    return Result::kEnded;
  }
  reply.resize(static_cast<size_t>(got));
  return Result::kOk;
}

int ServeHelperRequests(size_t nMaxRequest,
                        const std::function<bool(const BYTE*, size_t, std::vector<BYTE>&)>& handler) {
  constexpr int kIn = 0;
  if (!IsPacketSocket(kIn) || nMaxRequest == 0 || nMaxRequest > CHelperProcess::kMaxMessage) return 2;
  // Requests may hold passwords: no core dump, no tracing by the same user.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::vector<BYTE> request(nMaxRequest + 1), reply;
  for (;;) {
    ssize_t got;
    do {
      got = ::recv(kIn, request.data(), request.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return 0;
    if (got < 0 || static_cast<size_t>(got) > nMaxRequest) return 3;
    bool bOk = handler(request.data(), static_cast<size_t>(got), reply);
    SecureZero(request.data(), static_cast<size_t>(got));
    if (!bOk || reply.empty()) return 3;
    ssize_t sent;
    do {
      sent = ::send(kIn, reply.data(), reply.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(reply.size())) return 0;
  }
}
