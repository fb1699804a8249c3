// run_with_stack (see deep_stack.h): one POSIX thread with its stack size set, joined at once.
#include "platform/runtime/deep_stack.h"

#include "platform/runtime/thread_state.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

namespace velkor::platform::runtime {

namespace {

struct Job {
  const std::function<void()>* body;
  std::exception_ptr thrown;
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // Before the body allocates: an allocation failure in it is then thrown and caught.
  reserve_thread_state();
  make_library_thread_state();
  try {
    (*job->body)();
  } catch (...) {
    job->thrown = std::current_exception();
  }
  release_library_thread_state();
  return nullptr;
}

}  // namespace

std::expected<void, int> run_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return std::unexpected(e);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t size = std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN);
  size = (size + page - 1) / page * page;
  int e = pthread_attr_setstacksize(&attr, size);
  Job job{&body, nullptr};
  pthread_t thread;
  if (e == 0) {
    auto starting = lock_thread_start();
    e = pthread_create(&thread, &attr, run_job, &job);
  }
  pthread_attr_destroy(&attr);
  if (e != 0) return std::unexpected(e);
  pthread_join(thread, nullptr);
  if (job.thrown) std::rethrow_exception(job.thrown);
  return {};
}

}  // namespace velkor::platform::runtime
