// The pool and join_all. Tasks of one join are claimed by index by whichever thread asks next, the
// caller included, so a join never waits on a task that no thread will run (nested joins on one
// pool cannot deadlock) and a busy pool only slows a join down. Every started task is waited for
// before join_all returns, even after a failure, because tasks borrow the caller's data.
#include "platform/runtime/worker_pool.h"

#include "platform/runtime/background_job.h"
#include "platform/runtime/fork.h"
#include "platform/runtime/thread_state.h"

#include <cxxabi.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

namespace velkor::platform::runtime {

WorkerPool::WorkerPool(size_t threads)
    : WorkerPool(threads, [](std::function<void()> body) { return std::thread(std::move(body)); }) {}

WorkerPool::WorkerPool(size_t threads, const ThreadStarter& start) : generation_(process_generation()) {
  State& s = *state_;
  // A refused thread ends the asking: the pool runs with the threads it has (callers take part
  // in every join, so even none is enough), rather than letting the refusal end the process.
  try {
    s.threads.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
      auto starting = lock_thread_start();
      s.threads.push_back(start([&s] { run(s); }));
    }
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  // The pool is handed out once every thread has reserved its state: a thread that the
  // scheduler first runs later, when memory may have run short, would end the process.
  std::unique_lock lock(s.mutex);
  s.reserved.wait(lock, [&] { return s.reserved_threads == s.threads.size(); });
}

WorkerPool::~WorkerPool() {
  if (inherited()) {
    // The parent's threads may be waiting on the state or hold its lock: it stays as it is.
    (void)state_.release();
    return;
  }
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  s.wake.notify_all();
  for (auto& t : s.threads) t.join();
}

bool WorkerPool::inherited() const { return generation_ != process_generation(); }

size_t WorkerPool::size() const { return inherited() ? 0 : state_->threads.size(); }

void WorkerPool::submit(std::function<void()> job) {
  if (size() == 0) {
    job();
    return;
  }
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.queue.push_back(std::move(job));
  }
  s.wake.notify_one();
}

void WorkerPool::submit_detached(std::function<void(const std::atomic<bool>& stop)> job) {
  submit([job = std::move(job)]() mutable { run_detached(std::exchange(job, nullptr)); });
}

void WorkerPool::run(State& s) {
  reserve_thread_state();
  make_library_thread_state();
  {
    std::lock_guard lock(s.mutex);
    ++s.reserved_threads;
  }
  s.reserved.notify_one();
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(s.mutex);
      s.wake.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
      if (s.queue.empty()) break;  // stopping, and nothing left to run
      job = std::move(s.queue.front());
      s.queue.pop_front();
    }
    job();
  }
  release_library_thread_state();
}

namespace detail {

namespace {

// One join: the tasks are claimed by index by whichever thread asks next. Shared with the
// pool's jobs, which may start after the join has returned; they then find nothing to claim and
// never touch `run_one` (whose captures belong to the joining caller).
//
// A task that throws (an allocation that fails where the code does not report it as a value)
// counts as failed and its exception is kept: let through, it would end the process on a pool
// thread, and on the caller it would unwind the data that the tasks still running borrow.
struct Join {
  Join(size_t count, std::function<bool(size_t)> run_one) : count(count), run_one(std::move(run_one)) {}

  const size_t count;
  const std::function<bool(size_t)> run_one;
  std::mutex mutex;  // guards next, running, failed, thrown
  std::condition_variable idle;
  size_t next = 0;
  size_t running = 0;
  bool failed = false;
  std::exception_ptr thrown;  // the first exception a task let out

  void drain() {
    std::unique_lock lock(mutex);
    while (!failed && next < count) {
      size_t i = next++;
      ++running;
      lock.unlock();
      bool ok = false;
      std::exception_ptr caught;
      try {
        ok = run_one(i);
      } catch (abi::__forced_unwind&) {
        // A cancelled thread must go on unwinding; the join no longer waits for its task.
        lock.lock();
        --running;
        failed = true;
        idle.notify_all();
        throw;
      } catch (...) {
        caught = std::current_exception();
      }
      lock.lock();
      --running;
      if (caught && !thrown) thrown = std::move(caught);
      if (!ok) failed = true;
    }
    if (running == 0) idle.notify_all();
  }

  // Returns once no task runs and none will start; then the first exception a task let out.
  std::exception_ptr wait() {
    std::unique_lock lock(mutex);
    idle.wait(lock, [&] { return running == 0 && (failed || next == count); });
    return thrown;
  }
};

}  // namespace

void run_tasks(WorkerPool& pool, size_t count, std::function<bool(size_t)> run_one) {
  if (count == 0) return;
  auto join = std::make_shared<Join>(count, std::move(run_one));
  size_t helpers = std::min(pool.size(), count - 1);
  try {
    for (size_t i = 0; i < helpers; ++i) pool.submit([join] { join->drain(); });
  } catch (const std::bad_alloc&) {
    // Fewer helpers than asked for: the caller runs what they would have.
  }
  join->drain();
  if (std::exception_ptr thrown = join->wait()) std::rethrow_exception(thrown);
}

}  // namespace detail

}  // namespace velkor::platform::runtime
