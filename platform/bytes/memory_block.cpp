// MemoryBlock's mapping. To start on a 2 MiB boundary the block maps 2 MiB more than it needs
// and unmaps the unaligned head and the unused tail. Advice the kernel ignores (huge pages off)
// leaves an ordinary mapping, which is still correct.
#include "platform/bytes/memory_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace velkor::platform {

namespace {

constexpr size_t kHugeSpan = size_t{2} << 20;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// A buffer whose last partial span is short of a whole one by at most this much is mapped up to
// the whole span, so that span too faults once instead of page by page (a 1.9 MiB buffer would
// otherwise take some 490 faults). The unused end is never touched; while the kernel grants
// the huge page it is resident and unaccounted, at most this much per buffer.
constexpr size_t kHugeTailSlack = kHugeSpan / 8;

// The bytes to map for an overwrite buffer of `size` bytes in a block of its own, or 0 when the
// buffer belongs on the heap.
size_t huge_block_size(size_t size) {
  const size_t tail = size % kHugeSpan;
  const bool round_tail = tail != 0 && kHugeSpan - tail <= kHugeTailSlack;
  if (size < kHugeSpan && !round_tail) return 0;
  if (round_tail && size <= SIZE_MAX - kHugeSpan) return size - tail + kHugeSpan;
  return size;
}

}  // namespace

std::optional<MemoryBlock> MemoryBlock::allocate(size_t size) {
  if (size == 0) return std::nullopt;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t mapped = round_up(size, page);
  if (mapped < size || mapped > SIZE_MAX - kHugeSpan) return std::nullopt;
  const size_t reserve = mapped + kHugeSpan;
  void* raw = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return std::nullopt;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = round_up(start, kHugeSpan);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + reserve;
  if (end > aligned + mapped) ::munmap(reinterpret_cast<void*>(aligned + mapped), end - (aligned + mapped));
  auto* data = reinterpret_cast<uint8_t*>(aligned);
  if (const size_t whole = mapped / kHugeSpan * kHugeSpan; whole > 0) (void)::madvise(data, whole, MADV_HUGEPAGE);
  return MemoryBlock(data, size, mapped);
}

MemoryBlock::MemoryBlock(MemoryBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

MemoryBlock& MemoryBlock::operator=(MemoryBlock&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

MemoryBlock::~MemoryBlock() { release(); }

void MemoryBlock::release() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

std::shared_ptr<uint8_t[]> overwrite_buffer(size_t size) {
  if (const size_t mapped = huge_block_size(size); mapped > 0) {
    if (auto block = MemoryBlock::allocate(mapped)) {
      auto owned = std::make_shared<MemoryBlock>(std::move(*block));
      return std::shared_ptr<uint8_t[]>(owned, owned->data());
    }
  }
  return std::make_shared_for_overwrite<uint8_t[]>(size);
}

}  // namespace velkor::platform
