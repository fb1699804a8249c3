// run_with_stack: runs work whose recursion is bounded but deep on a stack known to hold it.
//
// The engine's walks over a tree recurse one call per level. Where a tree may be deeper than a
// thread's stack safely holds (a query that joins thousands of parts, each a level of its plan),
// the caller sizes a stack for the depth and runs the work there, whatever thread it is on: a
// pool thread, or a host's thread with a small stack, has less than the main thread's.
//
//   auto r = runtime::run_with_stack(8 << 20, [&] { out = plan_and_run(query); });
//   if (!r) return error(fmt::format("cannot start a thread: {}", std::strerror(r.error())));
#pragma once

#include <cstddef>
#include <expected>
#include <functional>

namespace velkor::platform::runtime {

// Runs `body` on a new thread whose stack holds at least `stack_bytes`, and returns once it has
// ended; the calling thread waits. An exception `body` throws is thrown again here. Fails with
// the error number of the thread's creation when no such thread can be started (out of memory
// or threads); `body` has then not run.
std::expected<void, int> run_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace velkor::platform::runtime
