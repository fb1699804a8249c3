// A preload library for the Python tests (LD_PRELOAD): replaces the global allocation functions
// so that a test can make one chosen allocation of one thread fail, as it fails when memory runs
// out, and see what the code that made it does about that.
//
// `alloc_fault_arm(n)` (called through ctypes) fails the n-th allocation the calling thread makes
// from then on: the throwing forms throw std::bad_alloc, the nothrow forms give null. Other
// threads are never touched. `alloc_fault_disarm()` stops the countdown and says whether the
// failure happened.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Allocations left until the one to fail (that one included); 0 when nothing is armed.
thread_local long countdown __attribute__((tls_model("initial-exec"))) = 0;
thread_local bool failed __attribute__((tls_model("initial-exec"))) = false;

bool fail_this_one() {
  if (countdown == 0 || --countdown != 0) return false;
  failed = true;
  return true;
}

void* allocate(std::size_t size) noexcept {
  if (fail_this_one()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate(std::size_t size, std::align_val_t align) noexcept {
  if (fail_this_one()) return nullptr;
  const auto a = static_cast<std::size_t>(align) < sizeof(void*) ? sizeof(void*) : static_cast<std::size_t>(align);
  void* p = nullptr;
  return posix_memalign(&p, a, size == 0 ? 1 : size) == 0 ? p : nullptr;
}

template <typename... Align>
void* allocate_or_throw(std::size_t size, Align... align) {
  void* p = allocate(size, align...);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void alloc_fault_arm(int n) {
  countdown = n > 0 ? n : 0;
  failed = false;
}

extern "C" __attribute__((visibility("default"))) int alloc_fault_disarm() {
  countdown = 0;
  const bool was = failed;
  failed = false;
  return was ? 1 : 0;
}

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate_or_throw(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate_or_throw(size, align); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate(size, align);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
