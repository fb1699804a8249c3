// BackgroundJob. Every owner is listed in one registry, so that the process's exit can stop them
// all; the registry is never destroyed, since it is used up to the end of the process.
//
// A fork stops every job first and waits for it, with the registry's lock held across the fork so
// that none starts meanwhile: a job's thread would not be in the child, and what it held there (a
// cache's lock, a half-built structure others wait for) would stay held for good. Parent and child
// go on without the jobs; their owners' next queries start them again. The work that calls hand
// to a pool without waiting for it (`run_detached`) is waited for before the jobs are stopped.
#include "platform/runtime/background_job.h"

#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <new>
#include <set>
#include <system_error>

#include "platform/runtime/fork.h"
#include "platform/runtime/thread_state.h"

namespace velkor::platform::runtime {

namespace {

struct Registry {
  std::mutex mu;  // guards owners and exiting
  std::set<BackgroundJob*> owners;
  bool exiting = false;
};

// The detached work under way (`run_detached`). Never destroyed, since such work may still run
// while the process exits; a forked child makes a new one, leaving the parent's as the fork found
// it (locked, with the parent's threads as its waiters).
struct Detached {
  std::mutex mu;                    // guards running and forking; held across a fork
  std::condition_variable changed;  // running fell to zero, or a fork was made
  size_t running = 0;
  bool forking = false;             // a fork waits for the work under way; none starts
  std::atomic<bool> stop{false};    // set while a fork waits
};

Detached* detached = new Detached();

Registry& registry();

// The detached work goes first: a job may wait for it (an edge table it opens ahead), and it
// takes none of the locks held after it.
void before_fork() {
  Detached& d = *detached;
  std::unique_lock held(d.mu);
  d.forking = true;
  d.stop.store(true);
  d.changed.wait(held, [&] { return d.running == 0; });
  held.release();
  Registry& r = registry();
  r.mu.lock();
  for (BackgroundJob* owner : r.owners) owner->stop();
}

void in_parent() {
  registry().mu.unlock();
  Detached& d = *detached;
  d.forking = false;
  d.stop.store(false);
  d.changed.notify_all();
  d.mu.unlock();
}

void in_child() {
  registry().mu.unlock();
  detached = new Detached();
}

// Made when the library is loaded rather than by the first owner: its registration waits for any
// fork under way, and a first use waiting there at a fork would leave the child's copy of it
// half-made, so that the child's first owner waited for good.
Registry* const the_registry = [] {
  auto* made = new Registry();
  on_fork(ForkStage::StopWork, {before_fork, in_parent, in_child});
  return made;
}();

Registry& registry() { return *the_registry; }

}  // namespace

BackgroundJob::BackgroundJob() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.owners.insert(this);
}

BackgroundJob::~BackgroundJob() {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.owners.erase(this);
  }
  stop();
}

bool BackgroundJob::start(Body body) { return start_job(std::move(body), false); }

bool BackgroundJob::start_after_ending(Body body) { return start_job(std::move(body), true); }

bool BackgroundJob::start_job(Body body, bool wait_for_running) {
  // The registry's lock is held while the thread starts, so that `stop_all_background_jobs`
  // either refuses this start or sees the job running.
  Registry& r = registry();
  std::lock_guard registered(r.mu);
  if (r.exiting) return false;
  std::lock_guard lock(mu_);
  if (done_ && !done_->load() && !wait_for_running) return false;
  if (thread_.joinable()) thread_.join();  // the last job ended (or is ending): its thread is reaped
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The start returns once the thread has reserved its state, while memory is as the caller
  // found it, not whenever the scheduler first runs the thread.
  std::future<void> ready;
  try {
    std::promise<void> reserved;
    ready = reserved.get_future();
    auto starting = lock_thread_start();
    thread_ = std::thread([body = std::move(body), stop, done, reserved = std::move(reserved)]() mutable {
      reserve_thread_state();
      make_library_thread_state();
      reserved.set_value();
      // A lower priority, so that the process's other threads come first; not the lowest, which
      // would leave a job on a busy host to wait for minutes. A refusal leaves the normal one.
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
      try {
        body(*stop);
      } catch (...) {
      }
      release_library_thread_state();
      done->store(true);
    });
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  ready.wait();
  stop_ = std::move(stop);
  done_ = std::move(done);
  return true;
}

bool BackgroundJob::running() const {
  std::lock_guard lock(mu_);
  return done_ && !done_->load();
}

void BackgroundJob::stop() {
  std::lock_guard lock(mu_);
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

void run_detached(BackgroundJob::Body work) {
  Detached& d = *detached;
  {
    std::unique_lock lock(d.mu);
    d.changed.wait(lock, [&] { return !d.forking; });
    ++d.running;
  }
  try {
    BackgroundJob::Body owned = std::move(work);
    owned(d.stop);
  } catch (...) {
  }
  std::lock_guard lock(d.mu);
  if (--d.running == 0 && d.forking) d.changed.notify_all();
}

void stop_all_background_jobs() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.exiting = true;
  for (BackgroundJob* owner : r.owners) owner->stop();
}

}  // namespace velkor::platform::runtime
