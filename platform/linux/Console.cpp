#include "platform/Console.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Error.h"

namespace {

const int kSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

DWORD EventFromSignal(int sig) {
  switch (sig) {
    case SIGINT:
      return CTRL_C_EVENT;
    case SIGQUIT:
      return CTRL_BREAK_EVENT;
    default:
      return CTRL_CLOSE_EVENT;
  }
}

// The console thread and the handler list. The thread waits on a signalfd
// for the four signals and on an eventfd that tells it to end.
class CConsoleControl {
 public:
  ~CConsoleControl() {
    std::unique_lock<std::mutex> g(m_m);
    StopThread(g);
  }

  BOOL Add(PHANDLER_ROUTINE p) {
    std::unique_lock<std::mutex> g(m_m);
    if (!m_thread.joinable() && !StartThread()) return FALSE;
    m_handlers.push_back(p);
    return TRUE;
  }

  BOOL Remove(PHANDLER_ROUTINE p) {
    std::unique_lock<std::mutex> g(m_m);
    auto it = std::find(m_handlers.rbegin(), m_handlers.rend(), p);
    if (it == m_handlers.rend()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    m_handlers.erase(std::next(it).base());
    if (m_handlers.empty()) StopThread(g);
    return TRUE;
  }

 private:
  bool StartThread() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals) sigaddset(&set, sig);
    if (pthread_sigmask(SIG_BLOCK, &set, &m_oldMask) != 0) {
      SetLastError(ERROR_INVALID_FUNCTION);
      return false;
    }
    m_sigFd = signalfd(-1, &set, SFD_CLOEXEC);
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    if (m_sigFd < 0 || m_stopFd < 0) {
      SetLastErrorFromErrno();
      CloseFds();
      pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
      return false;
    }
    try {
      m_thread = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      // No thread for the handlers (the system's thread limit): the call
      // fails as the system's does when it cannot install a handler.
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      CloseFds();
      pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
      return false;
    }
    return true;
  }

  // Called with the lock held; releases it while the thread ends, because a
  // handler that is running may need it.
  void StopThread(std::unique_lock<std::mutex>& g) {
    if (!m_thread.joinable()) return;
    uint64_t one = 1;
    while (write(m_stopFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    std::thread t = std::move(m_thread);
    g.unlock();
    t.join();
    g.lock();
    CloseFds();
    // Signals that arrived meanwhile take their default action now, as they
    // would with no handler installed.
    pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
  }

  void CloseFds() {
    if (m_sigFd >= 0) close(m_sigFd);
    if (m_stopFd >= 0) close(m_stopFd);
    m_sigFd = m_stopFd = -1;
  }

  void Loop() {
    for (;;) {
      pollfd fds[2] = {{m_sigFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & POLLIN) return;
      if (!(fds[0].revents & POLLIN)) continue;
      signalfd_siginfo si{};
      if (read(m_sigFd, &si, sizeof si) != static_cast<ssize_t>(sizeof si)) continue;
      int sig = static_cast<int>(si.ssi_signo);
      if (!Dispatch(EventFromSignal(sig))) DefaultAction(sig);
    }
  }

  bool Dispatch(DWORD dwEvent) {
    std::vector<PHANDLER_ROUTINE> handlers;
    {
      std::lock_guard<std::mutex> g(m_m);
      handlers = m_handlers;
    }
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
      if ((*it)(dwEvent)) return true;
    }
    return false;
  }

  // No handler took the event: the signal does what it does without one.
  // It is unblocked on this thread only and raised here, so it is delivered
  // to this thread at once.
  static void DefaultAction(int sig) {
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    raise(sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  }

  std::mutex m_m;
  std::vector<PHANDLER_ROUTINE> m_handlers;
  std::thread m_thread;
  int m_sigFd = -1;
  int m_stopFd = -1;
  sigset_t m_oldMask{};
};

CConsoleControl& Control() {
  static CConsoleControl s_control;
  return s_control;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE pHandler, BOOL bAdd) {
  if (!pHandler) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return bAdd ? Control().Add(pHandler) : Control().Remove(pHandler);
}

void IgnoreBrokenPipeSignal() { signal(SIGPIPE, SIG_IGN); }

void UseUtf8Console() {}
