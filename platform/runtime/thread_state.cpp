#include "platform/runtime/thread_state.h"

#include <exception>

namespace velkor::platform::runtime {

namespace {
thread_local volatile bool reserved = false;
thread_local volatile int uncaught = 0;
}  // namespace

void reserve_thread_state() {
  // Any access makes the loader allocate this library's whole thread-local block for the thread.
  if (!reserved) reserved = true;
  // Reads the runtime's per-thread exception state, allocating it on first use. The function is
  // declared pure, so a call whose result is dropped may be left out: the result is kept.
  uncaught = std::uncaught_exceptions();
}

}  // namespace velkor::platform::runtime
