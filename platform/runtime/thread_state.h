// Thread-local state that must exist before memory runs short.
//
// A library loaded into a host process (this one is, as a Python extension) gets its
// thread-local storage allocated in each thread on first use, and so does every library it
// brings in: the C++ runtime (the state `throw` uses), the regular-expression library, the TLS
// stack of the HTTP client. When that first use comes while memory is exhausted, the dynamic
// loader cannot allocate it and ends the process ("cannot allocate memory for thread-local
// data") instead of letting std::bad_alloc be thrown and caught. Every thread that runs engine
// code calls `reserve_thread_state` before it starts work, while allocating still succeeds; a
// thread the engine starts does so before its starter goes on (WorkerPool, BackgroundJob), so
// that the reservation does not wait for the scheduler to first run the thread.
//
// A fork: the reservation walks the loaded modules under a lock of the dynamic loader's that the
// C library does not free in a forked child, so a walk under way in another thread at the fork
// would leave every later walk in the child (a new client's threads) waiting for good. The walks
// are serialised by a lock of ours, which the forking thread holds across the fork: no walk of
// ours is under way when the child is made. The fork may take that lock before the other locks it
// holds, so a thread that holds one of those never waits for a thread of ours to start (each
// reserves its state first).
//
// Starting a thread: the C library, reusing the stack of a thread that ended, frees the old
// thread's blocks of thread-local storage outside its own lock, before it clears the pointers to
// them. A fork at that moment leaves the child with the stack in its cache and the pointers still
// set, and the child frees the blocks again when it trims that cache (a thread joined in the
// child): "double free or corruption". Every thread the engine starts is therefore started under
// a lock that the forking thread holds across the fork (`lock_thread_start`). Threads that others
// start (the host's, a library's own) are out of our reach.
//
// A library's own state per thread: a library that makes a thread's state under a lock of its own
// at the thread's first call, and releases it under that lock when the thread ends, would leave
// that lock held for good in a child forked meanwhile, and the child's first thread to make its
// state would wait for it. Such a library (the crypto library, which signs the cloud requests)
// registers how to make and release its state (`on_library_thread_state`). A thread the engine
// starts makes it right after its reservation, and releases it last
// (`release_library_thread_state`); a caller's thread makes it at its first call into the library
// through us. Both happen under a lock of ours that the forking thread holds across the fork: no
// thread of ours is inside the library's lock when the child is made. That lock's holders wait
// only for the library's lock; as with the walk, a holder of another lock the fork holds never
// waits for a thread of ours to start or end. A caller's thread is made no state before it needs one, since its end (and its own calls
// into the library) are out of our reach.
#pragma once

#include <functional>
#include <mutex>

namespace velkor::platform::runtime {

// Allocates the calling thread's thread-local storage of every loaded module that has some and
// has none yet in this thread. Cheap after the first call in a thread.
void reserve_thread_state();

// How a library makes and releases the calling thread's state of its own. `make` returns at once
// when the state is made; `release` when there is none. Both run under the lock of library state.
struct LibraryThreadState {
  void (*make)() = nullptr;
  void (*release)() = nullptr;
};

// Registers a library's hooks, when the library is loaded; they stay registered for good. At most
// 4 libraries (more is a programming error and aborts).
void on_library_thread_state(LibraryThreadState hooks);

// Makes the calling thread's state of every registered library, under the lock of library state.
// Every thread the engine starts calls it after `reserve_thread_state`; a library calls it at a
// thread's first call into it, for the threads of others.
void make_library_thread_state();

// Releases the calling thread's state of every registered library, under the lock of library
// state. Every thread the engine starts calls it last, once its work has ended; the thread may
// make the state again later.
void release_library_thread_state();

// Held while the calling thread starts a thread (std::thread's constructor, pthread_create), so
// that no start of ours is under way at a fork. Its holders wait for no lock of ours.
[[nodiscard]] std::unique_lock<std::mutex> lock_thread_start();

// Tests only: runs `inside` with the lock of library state held, as a thread making its state.
void hold_library_state_lock_for_testing(const std::function<void()>& inside);

// Tests only: runs `inside` in the midst of a walk of the loaded modules, as a reservation walks
// them, with the same locks held.
void walk_modules_for_testing(const std::function<void()>& inside);

}  // namespace velkor::platform::runtime
