// Thread-local state that must exist before memory runs short.
//
// A library loaded into a host process (this one is, as a Python extension) gets its
// thread-local storage, and the C++ runtime's own (the state `throw` uses), allocated in each
// thread on first use. When that first use comes while memory is exhausted, the dynamic loader
// cannot allocate it and ends the process ("cannot allocate memory for thread-local data")
// instead of letting std::bad_alloc be thrown and caught. Every thread that runs engine code
// calls `reserve_thread_state` before it starts work, while allocating still succeeds.
#pragma once

namespace velkor::platform::runtime {

// Allocates the calling thread's thread-local storage of this library and of the C++ runtime.
// Cheap after the first call in a thread.
void reserve_thread_state();

}  // namespace velkor::platform::runtime
