// Locks, events and threads in the manner of the class library's critical
// sections, CSingleLock and Windows events, backed by the standard library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/Types.h"

// A recursive lock, as a Windows critical section is: the owning thread may
// enter it again.
class CCriticalSection {
 public:
  void Lock() { m_mutex.lock(); }
  void Unlock() { m_mutex.unlock(); }
  std::recursive_mutex& Native() { return m_mutex; }

 private:
  std::recursive_mutex m_mutex;
};

// Holds a CCriticalSection for its lifetime (locked at construction when asked).
class CSingleLock {
 public:
  explicit CSingleLock(CCriticalSection* pSection, bool bInitialLock = false) : m_p(pSection) {
    if (bInitialLock) Lock();
  }
  ~CSingleLock() { Unlock(); }
  CSingleLock(const CSingleLock&) = delete;
  CSingleLock& operator=(const CSingleLock&) = delete;
  void Lock() {
    if (!m_locked) {
      m_p->Lock();
      m_locked = true;
    }
  }
  void Unlock() {
    if (m_locked) {
      m_p->Unlock();
      m_locked = false;
    }
  }
  bool IsLocked() const { return m_locked; }

 private:
  CCriticalSection* m_p;
  bool m_locked = false;
};

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;

// A Windows event: auto-reset (one waiter released per Set, the event then
// clears) or manual-reset (stays set until Reset).
class CEvent {
 public:
  explicit CEvent(bool bManualReset = false, bool bInitialState = false)
      : m_manual(bManualReset), m_set(bInitialState) {}
  void Set() {
    std::lock_guard<std::mutex> g(m_m);
    m_set = true;
    if (m_manual) m_cv.notify_all();
    else m_cv.notify_one();
  }
  void Reset() {
    std::lock_guard<std::mutex> g(m_m);
    m_set = false;
  }
  // WAIT_OBJECT_0 when the event was set within dwMilliseconds, else WAIT_TIMEOUT.
  DWORD Wait(DWORD dwMilliseconds = INFINITE) {
    std::unique_lock<std::mutex> g(m_m);
    auto ready = [this] { return m_set; };
    if (dwMilliseconds == INFINITE) {
      m_cv.wait(g, ready);
    } else if (!m_cv.wait_for(g, std::chrono::milliseconds(dwMilliseconds), ready)) {
      return WAIT_TIMEOUT;
    }
    if (!m_manual) m_set = false;
    return WAIT_OBJECT_0;
  }
  bool IsSet() {
    std::lock_guard<std::mutex> g(m_m);
    return m_set;
  }

 private:
  std::mutex m_m;
  std::condition_variable m_cv;
  bool m_manual;
  bool m_set;
};
