// SessionHandle: a client's store (its writer session) behind its session mutex.
//
// The mutex serves waiters strictly in arrival order, so a thread that queued first is served
// first whatever the scheduler does, and a later asynchronous caller can leave the queue before
// its turn. Every use of the session happens inside `with`, with the interpreter lock released
// (the caller releases it), so a thread waiting here never blocks Python threads.
//
// A fork: the child has only the forking thread, so a call that held the session or waited for it
// is not in the child, and the session may be half-way through it. Such a session is refused in
// the child (`kForkedInUse`), by every call of its client, including those that run beside the
// line (`aside`); one that no call used at the fork goes on as in the parent. Every
// mutex's own lock is held across the fork (session_handle.cpp), so the child finds it free and
// its line as it was.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <optional>
#include <mutex>

#include "py/src/errors.h"
#include "storage/graph_store.h"

namespace velkor::py {

class FifoMutex {
 public:
  FifoMutex();
  ~FifoMutex();
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  // A place in the line, taken when a caller arrives; `acquire` later waits for its turn.
  uint64_t enqueue() {
    std::lock_guard guard(mu_);
    const uint64_t me = next_ticket_++;
    queue_.push_back(me);
    return me;
  }
  enum class Turn {
    Held,      // the caller holds the mutex
    Left,      // the ticket left the line first (`leave`)
    Forsaken,  // this is a forked child's copy of a mutex that was in use at the fork
  };
  // Waits until `ticket` is first in line and the mutex is free, then holds it.
  Turn acquire(uint64_t ticket) {
    std::unique_lock guard(mu_);
    ready_.wait(guard, [&] { return forsaken_ || !queued(ticket) || (!held_ && queue_.front() == ticket); });
    if (!queued(ticket)) return Turn::Left;
    if (forsaken_) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
      return Turn::Forsaken;
    }
    queue_.pop_front();
    held_ = true;
    return Turn::Held;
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
  void unlock() {
    {
      std::lock_guard guard(mu_);
      held_ = false;
    }
    ready_.notify_all();
  }
  // A use beside the line, which takes no turn: counted until `leave_aside`, so that a fork
  // meanwhile forsakes the child's copy as a call in line does. False, counting nothing, in a
  // forsaken copy.
  bool enter_aside() {
    std::lock_guard guard(mu_);
    if (forsaken_) return false;
    ++aside_;
    return true;
  }
  void leave_aside() {
    std::lock_guard guard(mu_);
    --aside_;
  }

 private:
  friend struct ForkGuard;  // session_handle.cpp

  bool queued(uint64_t ticket) const { return std::find(queue_.begin(), queue_.end(), ticket) != queue_.end(); }

  std::mutex mu_;  // guards everything below
  std::condition_variable ready_;
  std::deque<uint64_t> queue_;  // tickets of the waiters, in arrival order
  uint64_t next_ticket_ = 0;
  uint64_t aside_ = 0;  // uses beside the line under way
  bool held_ = false;
  bool forsaken_ = false;  // held, waited for or used beside the line when the process forked into this child
};

class SessionHandle {
 public:
  explicit SessionHandle(storage::GraphStore session) : session_(std::move(session)) {}

  // Runs `op(session) -> std::expected<T, PendingError>` with the session mutex held and returns
  // its result.
  template <typename Op>
  auto with(Op&& op) -> decltype(op(std::declval<storage::GraphStore&>())) {
    return *run(mutex_.acquire(mutex_.enqueue()), op);
  }

  // The two halves of `with` for a caller that queues now and runs later: `enqueue` takes its
  // place in line; `with_ticket` waits for that turn and runs `op`, or returns nothing when the
  // ticket left the line meanwhile (`leave`, from any thread).
  uint64_t enqueue() { return mutex_.enqueue(); }
  bool leave(uint64_t ticket) { return mutex_.leave(ticket); }
  template <typename Op>
  auto with_ticket(uint64_t ticket, Op&& op) -> std::optional<decltype(op(std::declval<storage::GraphStore&>()))> {
    return run(mutex_.acquire(ticket), op);
  }

  // Runs `op() -> std::expected<T, PendingError>` at once, without the session, for a call of the
  // client that reads only what a running call leaves consistent (its table cache's counts, its
  // names). A forked child's copy of a client in use at the fork refuses it as `with` does, and a
  // fork while it runs forsakes the child's copy.
  template <typename Op>
  auto aside(Op&& op) -> decltype(op()) {
    using Result = decltype(op());
    if (!mutex_.enter_aside()) return Result(std::unexpect, forked_in_use());
    struct Leave {
      FifoMutex& mutex;
      ~Leave() { mutex.leave_aside(); }
    } leave{mutex_};
    return op();
  }

 private:
  static PendingError forked_in_use() {
    return PendingError{ExcClass::Runtime, std::string(errors::kForkedInUse), std::string(errors::kForkedInUseNote)};
  }

  template <typename Op>
  auto run(FifoMutex::Turn turn, Op& op) -> std::optional<decltype(op(std::declval<storage::GraphStore&>()))> {
    using Result = decltype(op(session_));
    if (turn == FifoMutex::Turn::Left) return std::nullopt;
    if (turn == FifoMutex::Turn::Forsaken) return Result(std::unexpect, forked_in_use());
    std::lock_guard guard(mutex_, std::adopt_lock);
    return op(session_);
  }

  FifoMutex mutex_;
  storage::GraphStore session_;  // guarded by mutex_
};

}  // namespace velkor::py
