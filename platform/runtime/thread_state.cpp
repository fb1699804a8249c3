#include "platform/runtime/thread_state.h"

#include <exception>

namespace velkor::platform::runtime {

namespace {
thread_local volatile bool reserved = false;
}  // namespace

void reserve_thread_state() {
  // Any access makes the loader allocate this library's whole thread-local block for the thread.
  if (!reserved) reserved = true;
  // Reads the runtime's per-thread exception state, allocating it on first use.
  (void)std::uncaught_exceptions();
}

}  // namespace velkor::platform::runtime
