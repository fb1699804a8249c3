// What a forked child keeps of the engine's threads.
//
// fork() copies the whole memory of the process into the child, but only the thread that called
// it: every other thread's state (a pool's idle workers, a job under way, a query in flight) is
// in the child's memory with no thread to run it. In the child such a thread must never be handed
// work, waited for or joined, and what it was waiting on (a condition variable counts its waiters)
// must never be destroyed. An object that starts threads notes `process_generation()` when it
// does; a different value later means that it is in a child and its threads stayed with the parent.
#pragma once

#include <cstdint>

namespace velkor::platform::runtime {

// A count that is one higher in a forked child than it was in the parent at the fork.
uint64_t process_generation();

}  // namespace velkor::platform::runtime
