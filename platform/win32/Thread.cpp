// Thread.h names nothing of Windows, so this file may see <windows.h>.
#include "platform/Thread.h"

#include <windows.h>

#include <process.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace {

unsigned __stdcall RunThread(void* pArg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(pArg));
  try {
    (*fn)();
  } catch (...) {
    std::terminate();
  }
  return 0;
}

}  // namespace

CThread::CThread(size_t nStackBytes, std::function<void()> fn) {
  auto pFn = std::make_unique<std::function<void()>>(std::move(fn));
  // The size is the stack's reserve; the system rounds it up to its
  // granularity itself.
  if (nStackBytes > 0xFFFFFFFFu) nStackBytes = 0xFFFFFFFFu;
  uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(nStackBytes), &RunThread, pFn.get(),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h == 0) throw std::system_error(errno, std::generic_category(), "_beginthreadex");
  pFn.release();  // the new thread owns it now
  m_handle = h;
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
  HANDLE h = reinterpret_cast<HANDLE>(m_handle);
  if (::WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "WaitForSingleObject");
  }
  ::CloseHandle(h);
  m_bJoinable = false;
  m_handle = 0;
}
