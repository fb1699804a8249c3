// WorkerPool and join_all: how the engine runs blocking storage calls concurrently.
//
// Storage calls block; work that may overlap (the uploads of a flush, the WAL segment and the
// manifest body of a commit, parallel fetches) is handed to `join_all`, which runs the tasks on
// the pool's threads and on the calling thread, and returns once every task that started has
// ended. The calling thread takes part, so a task may itself call join_all on the same pool
// without deadlocking, and a pool of zero threads runs everything on the caller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velkor::platform::runtime {

// A fixed set of threads running submitted jobs in submission order.
//
// The pool asks for `threads` threads and keeps the ones the system grants: when a thread
// cannot be created (the process or user is out of threads or memory), the pool stops asking
// and runs with fewer, possibly none. A pool without threads runs a submitted job on the
// submitting thread, and `join_all` runs every task on its caller. Each thread has reserved its
// thread-local state (thread_state.h) by the time the constructor returns.
//
// In a forked child the pool's threads stayed with the parent (fork.h): the child's copy of the
// pool has none, runs what it is given on the caller, and on destruction leaves its state to the
// parent's threads, which may be waiting on it, instead of joining them.
class WorkerPool {
 public:
  // Starts a thread running the given body, or throws std::system_error (or std::bad_alloc)
  // as std::thread's constructor does. Tests pass one that refuses. The constructor waits for
  // each body started to begin.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  explicit WorkerPool(size_t threads);
  WorkerPool(size_t threads, const ThreadStarter& start);
  // Runs the jobs still queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The threads actually running (at most the number asked for).
  size_t size() const;
  // Queues `job` for the threads; without threads, runs it here before returning.
  void submit(std::function<void()> job);
  // As `submit`, for work that the caller does not wait for and that may outlive its call: a
  // fork waits for it and sets `stop` meanwhile (background_job.h, `run_detached`), so that it
  // holds nothing the child could wait for.
  void submit_detached(std::function<void(const std::atomic<bool>& stop)> job);

  // For tests only: the lock that the pool's threads take around every job they fetch, so that a
  // test can hold it as a busy thread does.
  std::mutex& state_lock_for_tests() { return state_->mutex; }

 private:
  // What the threads share with the pool: apart, so that a forked child can leave it as it is.
  struct State {
    std::mutex mutex;  // guards queue, stopping and reserved_threads
    std::condition_variable wake;
    std::condition_variable reserved;  // a thread has reserved its state (thread_state.h)
    size_t reserved_threads = 0;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::vector<std::thread> threads;
  };

  // Whether this is a forked child's copy of the pool, whose threads are the parent's.
  bool inherited() const;
  static void run(State& s);

  std::unique_ptr<State> state_ = std::make_unique<State>();
  uint64_t generation_;  // the process generation (fork.h) that started the threads
};

namespace detail {
// Runs `run_one(i)` for i in [0, count) on the pool and the calling thread; `run_one` returns
// false when its task failed. After a failure no further task starts. Returns when every task
// that started has ended. A task that throws has failed; once every started task has ended, the
// first such exception is rethrown on the caller (never on a pool thread, and never while a task
// still runs on the caller's data).
void run_tasks(WorkerPool& pool, size_t count, std::function<bool(size_t)> run_one);
}  // namespace detail

// Runs every task and returns their values in task order, or the error of the first task to
// fail (the first to finish failing, when several do). The error is returned only after every
// started task has ended; tasks that had not started when a task failed never start.
template <typename T, typename E>
std::expected<std::vector<T>, E> join_all(WorkerPool& pool, std::vector<std::function<std::expected<T, E>()>> tasks) {
  std::vector<std::optional<T>> values(tasks.size());
  std::mutex mutex;  // guards `error`
  std::optional<E> error;
  detail::run_tasks(pool, tasks.size(), [&](size_t i) {
    auto r = tasks[i]();
    if (r) {
      values[i].emplace(std::move(*r));
      return true;
    }
    std::lock_guard lock(mutex);
    if (!error) error.emplace(std::move(r.error()));
    return false;
  });
  if (error) return std::unexpected(std::move(*error));
  std::vector<T> out;
  out.reserve(values.size());
  for (auto& v : values) out.push_back(std::move(*v));
  return out;
}

template <typename E>
std::expected<void, E> join_all(WorkerPool& pool, std::vector<std::function<std::expected<void, E>()>> tasks) {
  std::mutex mutex;  // guards `error`
  std::optional<E> error;
  detail::run_tasks(pool, tasks.size(), [&](size_t i) {
    auto r = tasks[i]();
    if (r) return true;
    std::lock_guard lock(mutex);
    if (!error) error.emplace(std::move(r.error()));
    return false;
  });
  if (error) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace velkor::platform::runtime
