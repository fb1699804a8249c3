#include "platform/runtime/worker_pool.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/runtime/tests/forked_child.h"

namespace velkor::platform::runtime {
namespace {

using IntTask = std::function<std::expected<int, std::string>()>;
using VoidTask = std::function<std::expected<void, std::string>()>;

TEST(WorkerPool, JoinAllReturnsValuesInTaskOrder) {
  for (size_t threads : {0, 1, 4}) {
    SCOPED_TRACE(threads);
    WorkerPool pool(threads);
    std::vector<IntTask> tasks;
    for (int i = 0; i < 100; ++i) tasks.push_back([i]() -> std::expected<int, std::string> { return i * i; });
    auto r = join_all(pool, std::move(tasks));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ((*r)[i], i * i);
    EXPECT_TRUE(join_all(pool, std::vector<VoidTask>{}).has_value());
  }
}

// Tasks that can only finish together prove that they run at the same time.
TEST(WorkerPool, TasksRunConcurrently) {
  WorkerPool pool(3);
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<VoidTask> tasks(4, [&]() -> std::expected<void, std::string> {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 4; })) return std::unexpected("alone");
    return {};
  });
  EXPECT_TRUE(join_all(pool, std::move(tasks)).has_value());
}

// The failure is reported only after every started task has ended; on the caller alone (no
// threads) the tasks after the failing one never start.
TEST(WorkerPool, FirstFailureAfterStartedTasksEnded) {
  {
    WorkerPool pool(0);
    std::vector<int> ran;
    std::vector<VoidTask> tasks;
    for (int i = 0; i < 5; ++i) {
      tasks.push_back([&ran, i]() -> std::expected<void, std::string> {
        ran.push_back(i);
        if (i == 2) return std::unexpected("task 2 failed");
        return {};
      });
    }
    auto r = join_all(pool, std::move(tasks));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "task 2 failed");
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  }
  {
    WorkerPool pool(4);
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    std::vector<IntTask> tasks;
    for (int i = 0; i < 8; ++i) {
      tasks.push_back([&, i]() -> std::expected<int, std::string> {
        ++started;
        if (i == 0) {
          ++ended;
          return std::unexpected("fast failure");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ++ended;
        return i;
      });
    }
    auto r = join_all(pool, std::move(tasks));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "fast failure");
    EXPECT_EQ(started.load(), ended.load());
    EXPECT_LT(started.load(), 8) << "tasks kept starting after the failure";
  }
}

// A task that throws fails the join: the exception reaches the caller only once every started task
// has ended (they borrow the caller's data), and one thrown on a pool thread does not end the
// process.
TEST(WorkerPool, ATaskThatThrowsIsRethrownOnTheCallerAfterTheOthersEnded) {
  for (size_t threads : {0, 3}) {
    for (int thrower : {0, 3}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, task " << thrower << " throws");
      WorkerPool pool(threads);
      std::atomic<int> started{0};
      std::atomic<int> ended{0};
      std::atomic<bool> thrown{false};
      std::vector<VoidTask> tasks;
      for (int i = 0; i < 4; ++i) {
        tasks.push_back([&, i]() -> std::expected<void, std::string> {
          ++started;
          if (i == thrower) {
            thrown = true;
            throw std::bad_alloc();
          }
          // Still running when the exception is thrown, when there are threads to run them.
          while (threads > 0 && !thrown) std::this_thread::yield();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ++ended;
          return {};
        });
      }
      bool caught = false;
      try {
        (void)join_all(pool, std::move(tasks));
      } catch (const std::bad_alloc&) {
        caught = true;
        EXPECT_EQ(started.load(), ended.load() + 1);
      }
      EXPECT_TRUE(caught);
      // The pool still runs work.
      EXPECT_TRUE(join_all(pool, std::vector<VoidTask>(3, []() -> std::expected<void, std::string> { return {}; })));
    }
  }
}

// A task may join its own sub-tasks on the same pool, even when every thread is busy.
TEST(WorkerPool, NestedJoinOnABusyPool) {
  WorkerPool pool(1);
  std::vector<IntTask> outer;
  for (int i = 0; i < 3; ++i) {
    outer.push_back([&pool, i]() -> std::expected<int, std::string> {
      std::vector<IntTask> inner;
      for (int j = 0; j < 3; ++j) inner.push_back([i, j]() -> std::expected<int, std::string> { return i * 10 + j; });
      auto r = join_all(pool, std::move(inner));
      if (!r) return std::unexpected(r.error());
      return (*r)[0] + (*r)[1] + (*r)[2];
    });
  }
  auto r = join_all(pool, std::move(outer));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<int>{3, 33, 63}));
}

// Each thread has reserved its state when the constructor returns, however late the scheduler
// first runs it: a reservation made later, when memory may have run short, ends the process.
TEST(WorkerPool, ThreadsHaveBegunWhenThePoolIsBuilt) {
  std::atomic<size_t> begun{0};
  WorkerPool pool(4, [&](std::function<void()> body) {
    return std::thread([&begun, body = std::move(body)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ++begun;
      body();
    });
  });
  EXPECT_EQ(begun.load(), 4u);
}

// The system refusing a thread (EAGAIN from pthread_create, or no memory for its stack) leaves a
// pool with the threads granted so far, possibly none; it still runs every join and every
// submitted job instead of ending the process.
TEST(WorkerPool, RefusedThreadsLeaveASmallerPoolThatStillRuns) {
  struct Case {
    size_t asked;
    size_t granted;
    bool out_of_memory;  // refused by std::bad_alloc rather than std::system_error
  };
  for (const Case c : {Case{4, 0, false}, Case{4, 2, false}, Case{3, 1, true}, Case{2, 2, false}}) {
    SCOPED_TRACE(::testing::Message() << "asked " << c.asked << ", granted " << c.granted);
    size_t started = 0;
    WorkerPool pool(c.asked, [&](std::function<void()> body) {
      if (started == c.granted) {
        if (c.out_of_memory) throw std::bad_alloc();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      ++started;
      return std::thread(std::move(body));
    });
    EXPECT_EQ(pool.size(), c.granted);

    std::vector<IntTask> tasks;
    for (int i = 0; i < 50; ++i) tasks.push_back([i]() -> std::expected<int, std::string> { return i + 1; });
    auto r = join_all(pool, std::move(tasks));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 50u);
    EXPECT_EQ(r->back(), 50);

    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    pool.submit([&] {
      std::lock_guard lock(mu);
      ran = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return ran; }));
  }
}

// A forked child has none of the pool's threads, one of which is in the middle of a job at the
// fork and the others idle: the child's copy runs what it is given on the caller, and destroying
// it waits for none of them. A pool the child makes has threads of its own.
TEST(WorkerPool, AForkedChildRunsThePoolsWorkOnItsCaller) {
  auto pool = std::make_unique<WorkerPool>(3);
  std::atomic<bool> busy{false}, release{false};
  pool->submit([&] {
    busy = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!busy.load()) std::this_thread::yield();

  const int code = testing::in_forked_child([&] {
    if (pool->size() != 0) return 1;
    const auto caller = std::this_thread::get_id();
    std::vector<IntTask> tasks(8, [caller]() -> std::expected<int, std::string> {
      return std::this_thread::get_id() == caller ? 1 : 0;
    });
    auto on_caller = join_all(*pool, std::move(tasks));
    if (!on_caller || std::accumulate(on_caller->begin(), on_caller->end(), 0) != 8) return 2;
    bool ran = false;
    pool->submit([&] { ran = true; });
    if (!ran) return 3;
    pool.reset();
    WorkerPool own(2);
    if (own.size() != 2) return 4;
    std::vector<IntTask> more(8, []() -> std::expected<int, std::string> { return 1; });
    return join_all(own, std::move(more)) ? 0 : 5;
  });
  EXPECT_EQ(code, 0);

  release = true;
  std::vector<IntTask> tasks(8, []() -> std::expected<int, std::string> { return 1; });
  EXPECT_TRUE(join_all(*pool, std::move(tasks)).has_value()) << "the parent's pool is untouched";
}

// A thread of the parent holds the pool's lock at the fork, as one taking a job does: it is held
// for good in the child, whose copy of the pool must therefore run work and be destroyed without
// ever taking it.
TEST(WorkerPool, AForkedChildNeverTakesThePoolsLock) {
  auto pool = std::make_unique<WorkerPool>(2);
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    std::lock_guard lock(pool->state_lock_for_tests());
    held = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held.load()) std::this_thread::yield();

  const int code = testing::in_forked_child([&] {
    bool ran = false;
    pool->submit([&] { ran = true; });
    if (!ran) return 1;
    pool.reset();
    return 0;
  });
  release = true;
  holder.join();
  EXPECT_EQ(code, 0) << "-1: the child hung";

  std::vector<IntTask> tasks(8, []() -> std::expected<int, std::string> { return 1; });
  EXPECT_TRUE(join_all(*pool, std::move(tasks)).has_value()) << "the parent's pool is untouched";
}

}  // namespace
}  // namespace velkor::platform::runtime
