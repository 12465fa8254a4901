// A thread made with a stack of the caller's size, as CreateThread makes
// one, backed by POSIX threads.
//
// For threads made by the hundred and ending soon (the listener's
// connections): a std::thread takes the process's default stack, 8 MiB,
// and the C library keeps only a few stacks that large for reuse, so that
// every such thread maps, guards, touches and unmaps its stack afresh, and
// each unmap interrupts every processor the process runs on. Even a stack
// it keeps it gives back to the system page by page when its thread ends,
// with the same interruptions. So CThread brings its own stacks: each with a
// guard page below it, and after the join kept (at most 64) for the next
// thread of the same size. A kept stack is not cleared: a thread that holds
// a secret on its stack wipes it before it ends, as it would in the heap.
//
// Otherwise it behaves as std::thread: the function runs once on the new
// thread, an exception leaving it ends the process, and a thread that is
// still joinable when its owner is destroyed or assigned to ends the
// process too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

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

 private:
  std::uintptr_t m_handle = 0;  // the pthread_t; the thread handle on Windows
  bool m_bJoinable = false;
  void* m_pStack = nullptr;  // the stack the thread runs on, until the join
  size_t m_nStackBytes = 0;
};
