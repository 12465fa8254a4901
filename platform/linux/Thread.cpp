#include "platform/Thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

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

size_t UsableStackSize(size_t nBytes) {
  const long nMinimum = ::sysconf(_SC_THREAD_STACK_MIN);
  const long nPage = ::sysconf(_SC_PAGESIZE);
  if (nMinimum > 0 && nBytes < static_cast<size_t>(nMinimum)) nBytes = static_cast<size_t>(nMinimum);
  if (nPage > 0) nBytes = (nBytes + static_cast<size_t>(nPage) - 1) / static_cast<size_t>(nPage) * static_cast<size_t>(nPage);
  return nBytes;
}

}  // namespace

CThread::CThread(size_t nStackBytes, std::function<void()> fn) {
  auto pFn = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_attr_t attr;
  int nError = pthread_attr_init(&attr);
  if (nError != 0) throw std::system_error(nError, std::generic_category(), "pthread_attr_init");
  nError = pthread_attr_setstacksize(&attr, UsableStackSize(nStackBytes));
  pthread_t handle{};
  if (nError == 0) nError = pthread_create(&handle, &attr, RunThread, pFn.get());
  pthread_attr_destroy(&attr);
  if (nError != 0) throw std::system_error(nError, std::generic_category(), "pthread_create");
  pFn.release();  // the new thread owns it now
  m_handle = handle;
  m_bJoinable = true;
}

CThread::CThread(CThread&& other) noexcept
    : m_handle(std::exchange(other.m_handle, 0)), m_bJoinable(std::exchange(other.m_bJoinable, false)) {}

CThread& CThread::operator=(CThread&& other) noexcept {
  if (this != &other) {
    if (m_bJoinable) std::terminate();
    m_handle = std::exchange(other.m_handle, 0);
    m_bJoinable = std::exchange(other.m_bJoinable, false);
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
}
