// A thread made with a stack of the caller's size, as CreateThread makes
// one, backed by POSIX threads.
//
// For threads made by the hundred and ending soon (the listener's
// connections): on Linux the function runs on a system thread that CThread
// keeps for a while once its function has ended, and hands the next
// function of the same stack size, so that a steady stream of connections
// is served by threads that exist already. Making a thread for each one
// would cost the serving thread a system call, the new thread its stack's
// pages faulted in afresh and the C library's set-up, and its end an unmap
// that interrupts every processor the process runs on. At most 128 such
// threads wait, each at most two seconds; the rest end. A reused stack is
// not cleared: a thread that holds a secret on its stack wipes it before it
// ends, as it would in the heap. Each function starts with the thread's
// last error codes cleared.
//
// Otherwise it behaves as std::thread: the function runs once on another
// thread, join returns once it has ended and its function object has been
// destroyed, an exception leaving it ends the process, and a CThread that
// is still joinable when its owner is destroyed or assigned to ends the
// process too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class CThread {
 public:
  CThread() = default;
  // Starts fn with a stack of nStackBytes (raised to the system's minimum).
  // Throws std::system_error when the thread cannot be made.
  CThread(size_t nStackBytes, std::function<void()> fn);
  CThread(CThread&& other) noexcept;
  CThread& operator=(CThread&& other) noexcept;
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;
  ~CThread();

  bool joinable() const { return m_bJoinable; }
  // Waits for the thread to end. Throws std::system_error when it is not
  // joinable.
  void join();

  // What a function's run shares with the system thread it runs on
  // (Linux); defined where the threads are made.
  struct CRun;

 private:
  std::uintptr_t m_handle = 0;  // the thread handle (Windows)
  bool m_bJoinable = false;
  std::shared_ptr<CRun> m_pRun;  // the run to wait for (Linux)
};
