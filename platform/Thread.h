// A thread made with a stack of the caller's size, as CreateThread makes
// one, backed by POSIX threads.
//
// For threads made by the hundred and ending soon (the listener's
// connections): a std::thread takes the process's default stack, 8 MiB,
// and the C library keeps only a few stacks that large for reuse, so that
// every such thread maps, guards, touches and unmaps its stack afresh, and
// each unmap interrupts every processor the process runs on. Stacks of a
// few hundred KiB are kept and handed to the next thread.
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
};
