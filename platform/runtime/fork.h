// What a forked child keeps of the engine's threads.
//
// fork() copies the whole memory of the process into the child, but only the thread that called
// it: every other thread's state (a pool's idle workers, a job under way, a query in flight) is
// in the child's memory with no thread to run it. In the child such a thread must never be handed
// work, waited for or joined, and what it was waiting on (a condition variable counts its waiters)
// must never be destroyed. An object that starts threads notes `process_generation()` when it
// does; a different value later means that it is in a child and its threads stayed with the parent.
//
// A lock that another thread holds at the fork stays held for good in the child. Every lock that
// the child may take is therefore either held by the forking thread across the fork, through the
// hooks below, or never taken in a child.
#pragma once

#include <cstdint>

namespace velkor::platform::runtime {

// A count that is one higher in a forked child than it was in the parent at the fork.
uint64_t process_generation();

// The hooks of one owner of process-wide state. Any of them may be null.
struct ForkHooks {
  void (*prepare)() = nullptr;    // in the forking thread, before the fork
  void (*in_parent)() = nullptr;  // in the parent, after the fork
  void (*in_child)() = nullptr;   // in the child, after the fork
};

// When a stage's hooks run. Before a fork, every `StopWork` hook's `prepare` runs, and only then
// every `HoldLocks` one's, so that background work is stopped while the locks it may take are
// still free; after it, the `HoldLocks` hooks run first. Within a stage, hooks run in the order of
// registration, after the fork in the opposite order. A `HoldLocks` hook takes only locks whose
// holders wait for no other lock.
enum class ForkStage : uint8_t { StopWork, HoldLocks };

// Registers `hooks` for every later fork of the process; they stay registered for good. Safe from
// any thread; at most 32 owners per stage (more is a programming error and aborts).
void on_fork(ForkStage stage, ForkHooks hooks);

}  // namespace velkor::platform::runtime
