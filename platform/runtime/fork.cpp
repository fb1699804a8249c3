#include "platform/runtime/fork.h"

#include <pthread.h>

#include <atomic>

namespace velkor::platform::runtime {

namespace {

std::atomic<uint64_t> generation{0};

void count_the_fork() { generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library is loaded, before any pool can note a generation.
[[maybe_unused]] const int registered = pthread_atfork(nullptr, nullptr, count_the_fork);

}  // namespace

uint64_t process_generation() { return generation.load(std::memory_order_relaxed); }

}  // namespace velkor::platform::runtime
