#include "platform/Thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "platform/Error.h"
#include "platform/SocketError.h"

namespace {

// The stack the calling thread was given.
size_t OwnStackSize() {
  pthread_attr_t attr;
  size_t nSize = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  pthread_attr_getstacksize(&attr, &nSize);
  pthread_attr_destroy(&attr);
  return nSize;
}

}  // namespace

TEST(Thread, RunsWithTheStackAskedForAndJoinWaitsForIt) {
  struct Case {
    size_t nAsked;
    size_t nAtLeast;
    size_t nAtMost;
  };
  // A size below the system's minimum is raised to it; none gets the
  // process's default of 8 MiB (the sanitizers raise small stacks to about
  // 1 MiB).
  const Case cases[] = {{1, 16 * 1024, 2048 * 1024}, {512 * 1024, 512 * 1024, 2048 * 1024}};
  for (const Case& c : cases) {
    std::atomic<size_t> nStack{0};
    std::atomic<bool> bDone{false};
    std::thread::id runner;
    CThread t(c.nAsked, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      runner = std::this_thread::get_id();
      nStack = OwnStackSize();
      bDone = true;
    });
    EXPECT_TRUE(t.joinable());
    t.join();
    EXPECT_FALSE(t.joinable());
    EXPECT_TRUE(bDone.load()) << c.nAsked;
    EXPECT_NE(runner, std::this_thread::get_id());
    EXPECT_GE(nStack.load(), c.nAtLeast) << c.nAsked;
    EXPECT_LE(nStack.load(), c.nAtMost) << c.nAsked;
  }
}

TEST(Thread, AMovedThreadIsJoinedThroughItsNewOwner) {
  std::atomic<int> nRuns{0};
  CThread a(64 * 1024, [&] { ++nRuns; });
  CThread b(std::move(a));
  EXPECT_FALSE(a.joinable());
  ASSERT_TRUE(b.joinable());
  CThread c;
  c = std::move(b);
  EXPECT_FALSE(b.joinable());
  c.join();
  EXPECT_EQ(nRuns.load(), 1);
  EXPECT_THROW(c.join(), std::system_error);
}

TEST(Thread, TheNextFunctionRunsOnTheEndedThreadWithItsErrorsClearedAndAllItHeldGone) {
  auto pHeld = std::make_shared<int>(1);
  std::atomic<pid_t> first{0};
  CThread a(64 * 1024, [&, pHeld] {
    first = static_cast<pid_t>(::gettid());
    SetLastError(ERROR_ACCESS_DENIED);
    WSASetLastError(WSAECONNRESET);
  });
  a.join();
  // What the function held was destroyed before the join returned.
  EXPECT_EQ(pHeld.use_count(), 1);

  std::atomic<pid_t> second{0};
  std::atomic<DWORD> dwError{1};
  std::atomic<int> nSocketError{1};
  CThread b(64 * 1024, [&] {
    second = static_cast<pid_t>(::gettid());
    dwError = GetLastError();
    nSocketError = WSAGetLastError();
  });
  b.join();
  EXPECT_EQ(second.load(), first.load());
  EXPECT_EQ(dwError.load(), 0u);
  EXPECT_EQ(nSocketError.load(), 0);
}

TEST(Thread, FunctionsStartedTogetherAllRunAtOnce) {
  // Each waits for all the others: a thread handed a second function before
  // its first had ended would never let this finish.
  constexpr int kThreads = 200;
  std::atomic<int> nArrived{0};
  std::vector<CThread> threads;
  for (int round = 0; round < 2; ++round) {
    nArrived = 0;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back(64 * 1024, [&] {
        ++nArrived;
        while (nArrived.load() < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    }
    for (CThread& t : threads) t.join();
    threads.clear();
    EXPECT_EQ(nArrived.load(), kThreads);
  }
}
