// SessionHandle: a client's store (its writer session) behind its session mutex.
//
// The mutex serves waiters strictly in arrival order, so a thread that queued first is served
// first whatever the scheduler does, and a later asynchronous caller can leave the queue before
// its turn. Every use of the session happens inside `with`, with the interpreter lock released
// (the caller releases it), so a thread waiting here never blocks Python threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <optional>
#include <mutex>

#include "storage/graph_store.h"

namespace velkor::py {

class FifoMutex {
 public:
  // A place in the line, taken when a caller arrives; `acquire` later waits for its turn.
  uint64_t enqueue() {
    std::lock_guard guard(mu_);
    const uint64_t me = next_ticket_++;
    queue_.push_back(me);
    return me;
  }
  // Waits until `ticket` is first in line and the mutex is free, then holds it. Returns false,
  // without holding it, when the ticket left the line first (`leave`).
  bool acquire(uint64_t ticket) {
    std::unique_lock guard(mu_);
    ready_.wait(guard, [&] { return !queued(ticket) || (!held_ && queue_.front() == ticket); });
    if (!queued(ticket)) return false;
    queue_.pop_front();
    held_ = true;
    return true;
  }
  // Takes `ticket` out of the line if it is still waiting there; false when it already holds the
  // mutex (or left before).
  bool leave(uint64_t ticket) {
    {
      std::lock_guard guard(mu_);
      auto it = std::find(queue_.begin(), queue_.end(), ticket);
      if (it == queue_.end()) return false;
      queue_.erase(it);
    }
    ready_.notify_all();
    return true;
  }
  void lock() { acquire(enqueue()); }
  void unlock() {
    {
      std::lock_guard guard(mu_);
      held_ = false;
    }
    ready_.notify_all();
  }

 private:
  bool queued(uint64_t ticket) const { return std::find(queue_.begin(), queue_.end(), ticket) != queue_.end(); }

  std::mutex mu_;  // guards everything below
  std::condition_variable ready_;
  std::deque<uint64_t> queue_;  // tickets of the waiters, in arrival order
  uint64_t next_ticket_ = 0;
  bool held_ = false;
};

class SessionHandle {
 public:
  explicit SessionHandle(storage::GraphStore session) : session_(std::move(session)) {}

  // Runs `op(session)` with the session mutex held and returns its result.
  template <typename Op>
  auto with(Op&& op) {
    std::lock_guard guard(mutex_);
    return op(session_);
  }

  // The two halves of `with` for a caller that queues now and runs later: `enqueue` takes its
  // place in line; `with_ticket` waits for that turn and runs `op`, or returns nothing when the
  // ticket left the line meanwhile (`leave`, from any thread).
  uint64_t enqueue() { return mutex_.enqueue(); }
  bool leave(uint64_t ticket) { return mutex_.leave(ticket); }
  template <typename Op>
  auto with_ticket(uint64_t ticket, Op&& op) -> std::optional<decltype(op(std::declval<storage::GraphStore&>()))> {
    if (!mutex_.acquire(ticket)) return std::nullopt;
    std::lock_guard guard(mutex_, std::adopt_lock);
    return op(session_);
  }

 private:
  FifoMutex mutex_;
  storage::GraphStore session_;  // guarded by mutex_
};

}  // namespace velkor::py
