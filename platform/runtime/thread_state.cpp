#include "platform/runtime/thread_state.h"

#include <link.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <mutex>

#include "platform/runtime/fork.h"

// The loader's entry that returns, allocating it first if need be, the calling thread's block
// of a module's thread-local storage (the general-dynamic access that compiled code makes).
struct TlsIndex {
  unsigned long module;
  unsigned long offset;
};
extern "C" void* __tls_get_addr(TlsIndex* index);

namespace velkor::platform::runtime {

namespace {

thread_local volatile bool reserved = false;

// Serialises our walks over the modules; held across a fork. Its holders wait only for the
// loader's lock.
constinit std::mutex walk_mu;

// Held while a thread of ours is being started; held across a fork.
constinit std::mutex start_mu;

// Guards the registered libraries, and is held while a thread makes or releases its state of
// them; held across a fork. Its holders wait only for a library's own lock.
constinit std::mutex library_mu;
constexpr std::size_t kMaxLibraries = 4;
constinit std::array<LibraryThreadState, kMaxLibraries> libraries{};
constinit std::size_t library_count = 0;

void lock_before_fork() {
  walk_mu.lock();
  start_mu.lock();
  library_mu.lock();
}
void unlock_after_fork() {
  library_mu.unlock();
  start_mu.unlock();
  walk_mu.unlock();
}

// Registered when the library is loaded, before any thread of ours can walk.
[[maybe_unused]] const bool fork_hooks_registered = [] {
  on_fork(ForkStage::HoldLocks, {lock_before_fork, unlock_after_fork, unlock_after_fork});
  return true;
}();

// Module ids of modules whose block the calling thread lacks, up to the array's size.
struct Missing {
  std::array<std::size_t, 32> ids;
  std::size_t count = 0;
  bool more = false;  // some did not fit
};

int collect_missing(dl_phdr_info* info, std::size_t, void* data) {
  auto* missing = static_cast<Missing*>(data);
  // A null block address: the module has thread-local storage and this thread has none yet.
  if (info->dlpi_tls_modid == 0 || info->dlpi_tls_data != nullptr) return 0;
  if (missing->count == missing->ids.size()) {
    missing->more = true;
    return 1;
  }
  missing->ids[missing->count++] = info->dlpi_tls_modid;
  return 0;
}

}  // namespace

void reserve_thread_state() {
  // The first access allocates this library's own block.
  if (reserved) return;
  // The other modules' blocks are allocated outside the walk over the modules, which holds a
  // lock of the loader's that the allocation may need.
  Missing missing;
  do {
    missing = Missing{};
    {
      std::lock_guard lock(walk_mu);
      dl_iterate_phdr(collect_missing, &missing);
    }
    for (std::size_t i = 0; i < missing.count; ++i) {
      TlsIndex index{missing.ids[i], 0};
      (void)__tls_get_addr(&index);
    }
  } while (missing.more);
  reserved = true;
}

void on_library_thread_state(LibraryThreadState hooks) {
  std::lock_guard lock(library_mu);
  if (library_count == kMaxLibraries) std::abort();
  libraries[library_count++] = hooks;
}

void make_library_thread_state() {
  std::lock_guard lock(library_mu);
  for (std::size_t i = 0; i < library_count; ++i) libraries[i].make();
}

void release_library_thread_state() {
  std::lock_guard lock(library_mu);
  for (std::size_t i = 0; i < library_count; ++i) libraries[i].release();
}

void hold_library_state_lock_for_testing(const std::function<void()>& inside) {
  std::lock_guard lock(library_mu);
  inside();
}

std::unique_lock<std::mutex> lock_thread_start() { return std::unique_lock(start_mu); }

void walk_modules_for_testing(const std::function<void()>& inside) {
  std::lock_guard lock(walk_mu);
  dl_iterate_phdr(
      [](dl_phdr_info*, std::size_t, void* data) {
        (*static_cast<const std::function<void()>*>(data))();
        return 1;  // once is enough
      },
      const_cast<std::function<void()>*>(&inside));
}

}  // namespace velkor::platform::runtime
