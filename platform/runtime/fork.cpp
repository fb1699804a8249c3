// The fork hooks: one pthread_atfork registration, made when the library is loaded, runs every
// owner's hooks in the order of their stages. The table is fixed in size and never destroyed, so
// that a fork during the process's exit still finds it; its lock is held across the fork, so that
// no registration is half-way when the child is made.
#include "platform/runtime/fork.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace velkor::platform::runtime {

namespace {

std::atomic<uint64_t> generation{0};

constexpr size_t kMaxHooks = 32;

struct Stage {
  std::array<ForkHooks, kMaxHooks> hooks{};
  size_t count = 0;
};

// Guards the stages. Constant-initialised, so registrations from other libraries' static
// initialisers find it ready.
constinit std::mutex table_mu;
constinit std::array<Stage, 2> stages{};

Stage& stage_of(ForkStage s) { return stages[static_cast<size_t>(s)]; }

void run_forward(ForkStage s, void (*ForkHooks::*which)()) {
  const Stage& stage = stage_of(s);
  for (size_t i = 0; i < stage.count; ++i) {
    if (auto f = stage.hooks[i].*which) f();
  }
}

void run_backward(ForkStage s, void (*ForkHooks::*which)()) {
  const Stage& stage = stage_of(s);
  for (size_t i = stage.count; i-- > 0;) {
    if (auto f = stage.hooks[i].*which) f();
  }
}

void before_fork() {
  table_mu.lock();
  run_forward(ForkStage::StopWork, &ForkHooks::prepare);
  run_forward(ForkStage::HoldLocks, &ForkHooks::prepare);
}

void in_parent() {
  run_backward(ForkStage::HoldLocks, &ForkHooks::in_parent);
  run_backward(ForkStage::StopWork, &ForkHooks::in_parent);
  table_mu.unlock();
}

void in_child() {
  generation.fetch_add(1, std::memory_order_relaxed);
  run_backward(ForkStage::HoldLocks, &ForkHooks::in_child);
  run_backward(ForkStage::StopWork, &ForkHooks::in_child);
  table_mu.unlock();
}

// Registered when the library is loaded, before any pool can note a generation.
[[maybe_unused]] const int registered = pthread_atfork(before_fork, in_parent, in_child);

}  // namespace

uint64_t process_generation() { return generation.load(std::memory_order_relaxed); }

void on_fork(ForkStage s, ForkHooks hooks) {
  std::lock_guard lock(table_mu);
  Stage& stage = stage_of(s);
  if (stage.count == kMaxHooks) std::abort();
  stage.hooks[stage.count++] = hooks;
}

}  // namespace velkor::platform::runtime
