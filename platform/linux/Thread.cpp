#include "platform/Thread.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

static_assert(std::is_same_v<pthread_t, std::uintptr_t>, "CThread keeps the pthread_t as it is");

namespace {

void* RunThread(void* pArg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(pArg));
  try {
    (*fn)();
  } catch (...) {
    std::terminate();
  }
  return nullptr;
}

// A sanitizer keeps its own data of a thread at the top of a stack the
// caller provides (some 900 KiB for ThreadSanitizer), and refuses to start a
// thread whose stack cannot hold it.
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

size_t PageSize() {
  const long nPage = ::sysconf(_SC_PAGESIZE);
  return nPage > 0 ? static_cast<size_t>(nPage) : 4096;
}

// The stacks of the threads CThread makes. The C library gives the pages of
// every stack it made back to the system when its thread ends (an madvise
// that interrupts every processor the process runs on, and the next thread
// faults the pages in afresh, zeroed); a stack the caller provides it leaves
// alone. So the stacks come from here: made with a guard page below, and
// after the join kept for the next thread of the same size, up to kKept of
// them; the rest are unmapped. A kept stack is handed on as it is, as freed
// heap memory is: code that holds a secret on its stack wipes it itself.
class CStackPool {
 public:
  static CStackPool& Get() {
    // Never destroyed: threads may end while statics go at exit.
    static CStackPool* p = new CStackPool();
    return *p;
  }

  // The lowest usable address of a stack of nBytes (a multiple of the page
  // size), or null when none can be mapped.
  void* Take(size_t nBytes) {
    {
      std::lock_guard<std::mutex> l(m_lock);
      for (size_t i = 0; i < m_kept.size(); ++i) {
        if (m_kept[i].nBytes != nBytes) continue;
        void* p = m_kept[i].p;
        m_kept[i] = m_kept.back();
        m_kept.pop_back();
        return p;
      }
    }
    const size_t nGuard = PageSize();
    void* pMap = ::mmap(nullptr, nGuard + nBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1,
                        0);
    if (pMap == MAP_FAILED) return nullptr;
    if (::mprotect(pMap, nGuard, PROT_NONE) != 0) {
      ::munmap(pMap, nGuard + nBytes);
      return nullptr;
    }
    return static_cast<char*>(pMap) + nGuard;
  }

  // Takes back a stack no thread runs on any more.
  void Give(void* p, size_t nBytes) {
    {
      std::lock_guard<std::mutex> l(m_lock);
      if (m_kept.size() < kKept) {
        m_kept.push_back({p, nBytes});
        return;
      }
    }
    const size_t nGuard = PageSize();
    ::munmap(static_cast<char*>(p) - nGuard, nGuard + nBytes);
  }

 private:
  static constexpr size_t kKept = 64;
  struct CStack {
    void* p;
    size_t nBytes;
  };

  std::mutex m_lock;
  std::vector<CStack> m_kept;
};

}  // namespace

CThread::CThread(size_t nStackBytes, std::function<void()> fn) {
  auto pFn = std::make_unique<std::function<void()>>(std::move(fn));
  const size_t nBytes = UsableStackSize(nStackBytes);
  void* pStack = CStackPool::Get().Take(nBytes);
  if (!pStack) throw std::system_error(EAGAIN, std::generic_category(), "mmap");
  pthread_attr_t attr;
  int nError = pthread_attr_init(&attr);
  if (nError == 0) {
    nError = pthread_attr_setstack(&attr, pStack, nBytes);
    pthread_t handle{};
    if (nError == 0) nError = pthread_create(&handle, &attr, RunThread, pFn.get());
    pthread_attr_destroy(&attr);
    m_handle = handle;
  }
  if (nError != 0) {
    m_handle = 0;
    CStackPool::Get().Give(pStack, nBytes);
    throw std::system_error(nError, std::generic_category(), "pthread_create");
  }
  pFn.release();  // the new thread owns it now
  m_pStack = pStack;
  m_nStackBytes = nBytes;
  m_bJoinable = true;
}

CThread::CThread(CThread&& other) noexcept
    : m_handle(std::exchange(other.m_handle, 0)),
      m_bJoinable(std::exchange(other.m_bJoinable, false)),
      m_pStack(std::exchange(other.m_pStack, nullptr)),
      m_nStackBytes(std::exchange(other.m_nStackBytes, 0)) {}

CThread& CThread::operator=(CThread&& other) noexcept {
  if (this != &other) {
    if (m_bJoinable) std::terminate();
    m_handle = std::exchange(other.m_handle, 0);
    m_bJoinable = std::exchange(other.m_bJoinable, false);
    m_pStack = std::exchange(other.m_pStack, nullptr);
    m_nStackBytes = std::exchange(other.m_nStackBytes, 0);
  }
  return *this;
}

CThread::~CThread() {
  if (m_bJoinable) std::terminate();
}

void CThread::join() {
  if (!m_bJoinable) throw std::system_error(EINVAL, std::generic_category(), "CThread::join");
  const int nError = pthread_join(m_handle, nullptr);
  if (nError != 0) throw std::system_error(nError, std::generic_category(), "pthread_join");
  m_bJoinable = false;
  m_handle = 0;
  // The thread has ended and the C library is done with its stack.
  if (m_pStack) CStackPool::Get().Give(m_pStack, m_nStackBytes);
  m_pStack = nullptr;
  m_nStackBytes = 0;
}
