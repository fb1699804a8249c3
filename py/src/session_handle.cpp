// The session mutexes across a fork. Every mutex is listed while it exists; before a fork the
// forking thread takes the list's lock and every mutex's own, so that no other thread is half-way
// through a change of a line when the child is made. In the child, a mutex that was held, waited
// for or used beside the line is forsaken: the threads that did so stayed with the parent.
#include "py/src/session_handle.h"

#include <set>

#include "platform/runtime/fork.h"

namespace velkor::py {

struct ForkGuard {
  std::mutex mu;  // guards mutexes
  std::set<FifoMutex*> mutexes;

  static ForkGuard& get() { return *made_at_load; }

  // Made when the library is loaded rather than by the first client: its registration waits for
  // any fork under way, and a first use waiting there at a fork would leave the child's copy of it
  // half-made, so that the child's first client waited for good. Never destroyed: a fork may come
  // at any time.
  static ForkGuard* const made_at_load;

  static void before_fork() {
    ForkGuard& g = get();
    g.mu.lock();
    for (FifoMutex* m : g.mutexes) m->mu_.lock();
  }

  static void in_parent() { release(); }

  static void in_child() {
    for (FifoMutex* m : get().mutexes) {
      if (m->held_ || !m->queue_.empty() || m->aside_ != 0) m->forsaken_ = true;
    }
    release();
  }

  static void release() {
    ForkGuard& g = get();
    for (FifoMutex* m : g.mutexes) m->mu_.unlock();
    g.mu.unlock();
  }
};

ForkGuard* const ForkGuard::made_at_load = [] {
  auto* made = new ForkGuard();
  platform::runtime::on_fork(platform::runtime::ForkStage::HoldLocks, {before_fork, in_parent, in_child});
  return made;
}();

FifoMutex::FifoMutex() {
  ForkGuard& g = ForkGuard::get();
  std::lock_guard lock(g.mu);
  g.mutexes.insert(this);
}

FifoMutex::~FifoMutex() {
  ForkGuard& g = ForkGuard::get();
  std::lock_guard lock(g.mu);
  g.mutexes.erase(this);
}

}  // namespace velkor::py
