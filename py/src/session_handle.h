// SessionHandle: a client's writer session behind its session mutex.
//
// The mutex serves waiters strictly in arrival order, so a thread that queued first is served
// first whatever the scheduler does, and a later asynchronous caller can leave the queue before
// its turn. Every use of the session happens inside `with`, with the interpreter lock released
// (the caller releases it), so a thread waiting here never blocks Python threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "storage/ingest/writer_session.h"

namespace velkor::py {

class FifoMutex {
 public:
  void lock() {
    std::unique_lock guard(mu_);
    const uint64_t me = next_ticket_++;
    queue_.push_back(me);
    ready_.wait(guard, [&] { return !held_ && queue_.front() == me; });
    queue_.pop_front();
    held_ = true;
  }
  void unlock() {
    {
      std::lock_guard guard(mu_);
      held_ = false;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable ready_;
  std::deque<uint64_t> queue_;  // tickets of the waiters, in arrival order
  uint64_t next_ticket_ = 0;
  bool held_ = false;
};

class SessionHandle {
 public:
  explicit SessionHandle(storage::WriterSession session) : session_(std::move(session)) {}

  // Runs `op(session)` with the session mutex held and returns its result.
  template <typename Op>
  auto with(Op&& op) {
    std::lock_guard guard(mutex_);
    return op(session_);
  }

 private:
  FifoMutex mutex_;
  storage::WriterSession session_;  // guarded by mutex_
};

}  // namespace velkor::py
