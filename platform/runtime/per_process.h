// PerProcess<T>: one T for each process, for state that a forked child must not share with its
// parent: connections (their sockets are the parent's too) and locks that a thread of the parent
// may hold at the fork (held for good in the child).
//
// `get()` hands out this process's T. In a forked child its first call makes a new T and leaves
// the parent's exactly as the fork found it: never used, locked or destroyed, since a thread of
// the parent may have been half-way through a change of it, and destroying what it holds (a
// connection) may act on the parent's resources. That is a bounded leak of the parent's memory
// in the child: one T for each generation that used it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/runtime/fork.h"

namespace velkor::platform::runtime {

template <typename T>
class PerProcess {
 public:
  PerProcess() : current_(new Entry()) {}
  ~PerProcess() {
    Entry* e = current_.load(std::memory_order_acquire);
    if (e->generation == process_generation()) delete e;
  }
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  T& get() {
    Entry* e = current_.load(std::memory_order_acquire);
    if (e->generation == process_generation()) return e->value;
    auto fresh = std::make_unique<Entry>();
    if (current_.compare_exchange_strong(e, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      return fresh.release()->value;
    }
    return e->value;  // another thread of this process made its own first
  }

 private:
  struct Entry {
    const uint64_t generation = process_generation();
    T value{};
  };
  std::atomic<Entry*> current_;
};

}  // namespace velkor::platform::runtime
