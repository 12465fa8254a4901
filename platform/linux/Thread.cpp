#include "platform/Thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/SocketError.h"

// One run of a function: what the CThread that started it waits for.
struct CThread::CRun {
  explicit CRun(std::function<void()> f) : fn(std::move(f)) {}
  std::function<void()> fn;
  std::mutex lock;
  std::condition_variable ended;
  bool bEnded = false;  // guarded by lock
};

namespace {

// A sanitizer keeps its own data of a thread on its stack and needs room
// for it beside the thread's own calls.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr size_t kSanitizerStackBytes = 1536 * 1024;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr size_t kSanitizerStackBytes = 1536 * 1024;
#else
constexpr size_t kSanitizerStackBytes = 0;
#endif
#else
constexpr size_t kSanitizerStackBytes = 0;
#endif

size_t UsableStackSize(size_t nBytes) {
  if (nBytes < kSanitizerStackBytes) nBytes = kSanitizerStackBytes;
  const long nMinimum = ::sysconf(_SC_THREAD_STACK_MIN);
  const long nPage = ::sysconf(_SC_PAGESIZE);
  if (nMinimum > 0 && nBytes < static_cast<size_t>(nMinimum)) nBytes = static_cast<size_t>(nMinimum);
  if (nPage > 0) nBytes = (nBytes + static_cast<size_t>(nPage) - 1) / static_cast<size_t>(nPage) * static_cast<size_t>(nPage);
  return nBytes;
}

// Runs the function of a run. The function object, and all it holds, is
// destroyed here, before the CThread learns of the end, as a thread's own
// function is destroyed before its join returns.
void Execute(CThread::CRun& run) {
  try {
    run.fn();
  } catch (...) {
    std::terminate();
  }
  run.fn = nullptr;
}

// Tells the run's CThread that its function has ended.
void SignalEnd(CThread::CRun& run) {
  {
    std::lock_guard<std::mutex> l(run.lock);
    run.bEnded = true;
  }
  run.ended.notify_all();
}

// The system threads CThread runs its functions on. A thread whose function
// has ended waits a while for the next one of the same stack size before it
// ends itself: a listener that starts a thread for every connection then
// hands most connections to a thread that exists already, and pays neither
// for making one (the system call, the stack's pages faulted in afresh, the
// C library's thread set-up) nor for its end (the stack's pages given back,
// which interrupts every processor the process runs on). At most kParked
// threads wait, and each at most kLinger: a process that has gone quiet
// keeps no thread it does not use.
class CWorkers {
 public:
  static CWorkers& Get() {
    // Never destroyed: threads may end while statics go at exit.
    static CWorkers* p = new CWorkers();
    return *p;
  }

  // Hands the run to a waiting thread of this stack size; false when none
  // waits.
  bool Hand(size_t nBytes, const std::shared_ptr<CThread::CRun>& pRun) {
    CSlot* pSlot = nullptr;
    {
      std::lock_guard<std::mutex> l(m_lock);
      // The thread that waited least has the warmest caches.
      for (size_t i = m_parked.size(); i-- > 0;) {
        if (m_parked[i]->nBytes != nBytes) continue;
        pSlot = m_parked[i];
        m_parked.erase(m_parked.begin() + static_cast<std::ptrdiff_t>(i));
        pSlot->pNext = pRun;
        break;
      }
    }
    if (!pSlot) return false;
    // Woken once the lock is free, so that the thread does not wake only to
    // wait for the lock. Slots are never freed: should the thread be gone
    // by now and its slot serve another, that one merely wakes for nothing.
    pSlot->wake.notify_one();
    return true;
  }

  // Starts a new system thread for the run. Throws std::system_error.
  void Start(size_t nBytes, const std::shared_ptr<CThread::CRun>& pRun) {
    CSlot* pSlot = TakeSlot(nBytes);
    pSlot->pNext = pRun;
    pthread_attr_t attr;
    int nError = pthread_attr_init(&attr);
    if (nError == 0) {
      nError = pthread_attr_setstacksize(&attr, nBytes);
      if (nError == 0) nError = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_t handle{};
      if (nError == 0) nError = pthread_create(&handle, &attr, &CWorkers::Main, pSlot);
      pthread_attr_destroy(&attr);
    }
    if (nError != 0) {
      pSlot->pNext.reset();
      GiveSlot(pSlot);
      throw std::system_error(nError, std::generic_category(), "pthread_create");
    }
  }

 private:
  static constexpr size_t kParked = 128;
  static constexpr size_t kSlotsPerBlock = 64;
  static constexpr auto kLinger = std::chrono::milliseconds(CThread::kLingerMilliseconds);

  // What a system thread of the pool is woken through. A thread takes one
  // when it starts and gives it back when it ends, for the next thread.
  struct CSlot {
    size_t nBytes = 0;
    std::condition_variable wake;
    std::shared_ptr<CThread::CRun> pNext;  // guarded by the lock
  };

  CSlot* TakeSlot(size_t nBytes) {
    std::lock_guard<std::mutex> l(m_lock);
    if (m_spare.empty()) {
      // Made by the block: slots made one at a time would lie among the
      // memory of the connections of a burst, and, never freed, would keep
      // a page of it each from going back to the system.
      m_blocks.push_back(std::make_unique<CSlot[]>(kSlotsPerBlock));
      for (size_t i = kSlotsPerBlock; i-- > 0;) m_spare.push_back(&m_blocks.back()[i]);
    }
    CSlot* pSlot = m_spare.back();
    m_spare.pop_back();
    pSlot->nBytes = nBytes;
    return pSlot;
  }

  void GiveSlot(CSlot* pSlot) {
    std::lock_guard<std::mutex> l(m_lock);
    m_spare.push_back(pSlot);
  }

  static void* Main(void* pArg) {
    CSlot* pSlot = static_cast<CSlot*>(pArg);
    CWorkers& workers = Get();
    std::shared_ptr<CThread::CRun> pRun;
    {
      std::lock_guard<std::mutex> l(workers.m_lock);
      pRun = std::move(pSlot->pNext);
    }
    while (pRun) {
      Execute(*pRun);
      // The next function starts as on a new thread, without the last
      // error codes of this one.
      SetLastError(0);
      WSASetLastError(0);
      // The thread waits among the others before its CThread learns of the
      // end: a function started once the join has returned finds it there.
      const bool bParked = workers.Park(pSlot);
      SignalEnd(*pRun);
      pRun.reset();
      if (bParked) pRun = workers.AwaitNext(pSlot);
    }
    workers.GiveSlot(pSlot);
    return nullptr;
  }

  // Puts the thread among those waiting; false when enough wait already.
  bool Park(CSlot* pSlot) {
    std::lock_guard<std::mutex> l(m_lock);
    if (m_parked.size() >= kParked) return false;
    m_parked.push_back(pSlot);
    return true;
  }

  // Waits for the next run of a parked thread; null when none came in time,
  // and the thread is no longer among those waiting.
  std::shared_ptr<CThread::CRun> AwaitNext(CSlot* pSlot) {
    std::unique_lock<std::mutex> l(m_lock);
    const auto deadline = std::chrono::steady_clock::now() + kLinger;
    while (!pSlot->pNext) {
      if (pSlot->wake.wait_until(l, deadline) == std::cv_status::timeout && !pSlot->pNext) {
        for (size_t i = 0; i < m_parked.size(); ++i) {
          if (m_parked[i] != pSlot) continue;
          m_parked.erase(m_parked.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
        return nullptr;
      }
    }
    return std::move(pSlot->pNext);
  }

  std::mutex m_lock;
  std::vector<CSlot*> m_parked;  // the threads waiting for a run
  std::vector<CSlot*> m_spare;   // the slots no thread holds
  std::vector<std::unique_ptr<CSlot[]>> m_blocks;
};

}  // namespace

CThread::CThread(size_t nStackBytes, std::function<void()> fn) {
  auto pRun = std::make_shared<CRun>(std::move(fn));
  const size_t nBytes = UsableStackSize(nStackBytes);
  if (!CWorkers::Get().Hand(nBytes, pRun)) CWorkers::Get().Start(nBytes, pRun);
  m_pRun = std::move(pRun);
  m_bJoinable = true;
}

CThread::CThread(CThread&& other) noexcept
    : m_handle(std::exchange(other.m_handle, 0)),
      m_bJoinable(std::exchange(other.m_bJoinable, false)),
      m_pRun(std::move(other.m_pRun)) {}

CThread& CThread::operator=(CThread&& other) noexcept {
  if (this != &other) {
    if (m_bJoinable) std::terminate();
    m_handle = std::exchange(other.m_handle, 0);
    m_bJoinable = std::exchange(other.m_bJoinable, false);
    m_pRun = std::move(other.m_pRun);
  }
  return *this;
}

CThread::~CThread() {
  if (m_bJoinable) std::terminate();
}

void CThread::join() {
  if (!m_bJoinable) throw std::system_error(EINVAL, std::generic_category(), "CThread::join");
  {
    std::unique_lock<std::mutex> l(m_pRun->lock);
    m_pRun->ended.wait(l, [this] { return m_pRun->bEnded; });
  }
  m_bJoinable = false;
  m_pRun.reset();
}
